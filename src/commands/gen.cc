// `vornadm gen`: writes a manual page for every command into the current
// folder.
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <ostream>

#include "base/local_time.h"
#include "cli/command.h"
#include "cli/manpage.h"
#include "commands/subcommands.h"
#include "settings/settings.h"

namespace vorn::commands {
namespace {

// The parsed flags of one gen command. NewGenCmd shares ownership of it with the run callback,
// because the flag parser writes into it after NewGenCmd has returned.
struct GenOptions {
  // While false, the command prints its help text and writes no page.
  bool genMan = false;
};

// Climbs the parent links until a command has none, and returns that command itself, not a copy. A
// command without a parent is its own root. runGenCmd needs this because it is handed the gen
// command, whereas the pages are to cover the tree from the top.
const cli::Command& RootOf(const cli::Command& cmd) {
  const cli::Command* c = &cmd;
  while (c->Parent() != nullptr) c = c->Parent();
  return *c;
}

// What the root page tells beyond the command tree: every variable the tool
// reads, the files it keeps, and how it ends.
cli::ManSections RootPageSections(const cli::Command& root) {
  // These texts state behaviour that lives in other code, so a change there has to be repeated
  // here. The entry for VORNADM_CONFIG, for example, mirrors NamedHostsFile, where the flag wins
  // over the variable, and HostTableOf, where a named hosts file wins over --local. The section is
  // built at run time because its last entry contains root.Name(); the adjacent literals around
  // that name are joined before the plus signs apply.
  cli::ManSection environment{
      "ENVIRONMENT",
      "",
      {
          {"HOME",
           "The folder under which ~/.xvorn, the stored credential, "
           "is kept."},
          {"http_proxy, https_proxy, all_proxy, no_proxy",
           "The proxy for plain HTTP requests, the one for HTTPS requests, "
           "the one for both when the first two are unset, and a "
           "comma-separated list of hosts reached without a proxy. "
           "HTTPS_PROXY, ALL_PROXY and NO_PROXY in capitals work too; "
           "HTTP_PROXY in capitals does not, since a web server's CGI "
           "environment may set it from a request."},
          {"SSL_CERT_FILE",
           "A file of trusted CA certificates (PEM) that HTTPS connections "
           "use in place of the system's."},
          {"SSL_CERT_DIR",
           "A folder of trusted CA certificates, named by their hashes as "
           "openssl rehash names them, used in place of the system's."},
          {"DOCKER_HOST",
           "The Docker Engine that pushimage talks to, as unix:///path or "
           "tcp://host:port; the local socket /var/run/docker.sock when "
           "unset."},
          {"TERM",
           "build draws its packing and upload progress on standard error "
           "when that is a terminal, unless TERM is dumb."},
          {"TMPDIR",
           "Where build writes the source archive before uploading it; /tmp "
           "when unset."},
          {"VORNADM_ACCESS_KEY, VORNADM_SECRET_KEY",
           "An access key and its secret key that sign every request in "
           "place of the stored credential, as after a key login; nothing "
           "under ~/.xvorn is read or written then. Both must be set: one "
           "alone is an error, and no request is sent. login still stores "
           "the credential it is given."},
          {"VORNADM_CONFIG",
           "The hosts file, as --config names it (so it wins over --local); "
           "the flag wins over it."},
          {"VORNADM_OUTPUT",
           "json: the commands that print records (list, info, version, "
           "versions, chver, rmversion, state, start, stop, restart, "
           "upgrade, resize, env, reg, unreg, login, build, pushimage) "
           "write one JSON document on standard output instead of their "
           "text, and a failure writes one JSON object on standard error: "
           "error, request_id (null when none) and kind (request, usage, "
           "build, timeout or local), with the exit status of the text. "
           "Times are RFC 3339 in UTC with <name>_unix in "
           "seconds, build states a name (state) and a number (state_code). "
           "text or unset: the text. The README's table gives every "
           "document's members."},
          {"VORNADM_WAIT",
           "Seconds that build and pushimage wait, once the upload or push "
           "is done, for the version they made to be built; they then print "
           "its state and exit 0 when it built, 1 when it failed (with the "
           "last lines of its build log on standard error) or when the time "
           "ran out first. 0 or unset: no wait. At most one request a "
           "second is sent while waiting."},
          {"VORNADM_STALL_SECONDS",
           "Seconds a transfer may go without any progress before it fails; "
           "120 when unset."},
          {"VORNADM_DEBUG",
           "With api, every HTTP exchange is traced on standard error, with "
           "secrets masked; api,body adds text bodies under 64 KiB."},
          {"VORNADM_HOSTING_SITE, VORNADM_UP_HOST, VORNADM_CLIENT_ID, "
           "VORNADM_CLIENT_SECRET",
           "Replace settings built into the tool: the site that " +
               root.Name() +
               " -u downloads new builds from, the upload service, and the "
               "tool's OAuth client."},
      }};
  // The paths and modes are plain text with no tie to the code that stores credentials, so moving
  // or renaming a file there leaves this section stale until it is edited too.
  cli::ManSection files{
      "FILES",
      "",
      {
          {"~/.xvorn",
           "The folder of the stored credential, open to its owner only "
           "(mode 0700). A login of one kind removes the file of the other."},
          {"~/.xvorn/.otoken",
           "The OAuth token (access token, refresh token and expiry) kept "
           "after a password login; mode 0600."},
          {"~/.xvorn/.digestauth",
           "The access key and secret key kept after a key login; mode "
           "0600."},
      }};
  // The two signal codes follow the shell's rule of 128 plus the signal number: SIGINT is 2,
  // giving 130, and SIGTERM is 15, giving 143.
  cli::ManSection exit_status{
      "EXIT STATUS",
      "",
      {
          {"0", "Success, help texts and the version line included."},
          {"1",
           "The command failed; the reason is on standard error, after the "
           "date and time."},
          {"255",
           "No credential is stored, or a login failed; the reason is on "
           "standard output."},
          {"130, 143",
           "An interrupt (SIGINT, Ctrl-C) or SIGTERM ends the tool at once, "
           "and the shell reports 128 plus the signal's number. pushimage "
           "is the exception: it stops the push, removes the tag it made, "
           "reports the failed push and ends with 1; so does login at its "
           "password prompt, which reads Ctrl-C as a key."},
      }};
  // There is one entry, the root's command path with its three sections, so the pages of the
  // subcommands get no extra sections from here. The path has to come from the same root that is
  // passed to GenManTree.
  return {{root.CommandPath(), {environment, files, exit_status}}};
}

// The month of the run's clock in the run's zone ("Dec 2026"); "" when the
// zone cannot show it.
std::string MonthOfRun(const cli::RunContext& ctx) {
  // The time comes from the run's context rather than from the system clock, so a run given a
  // fixed clock and zone gets a repeatable date. Near a month's end the zone can decide which
  // month is printed.
  const std::optional<vorn::LocalTime> at =
      ctx.zone.At(std::chrono::system_clock::to_time_t(ctx.clock.Now()));
  // The optional must be checked before `at->tm` is read below.
  if (!at) return "";
  char buf[32];
  // "Dec 2026" takes 8 characters and a terminating zero, well within the 32 bytes. strftime
  // returns 0 when the result does not fit, and the buffer's contents are then unspecified, so it
  // must not be returned. The month name follows the process's C locale.
  if (std::strftime(buf, sizeof buf, "%b %Y", &at->tm) == 0) return "";
  // The conversion to std::string copies the characters out before the local buffer goes away.
  return buf;
}

// Failures to create or write a page stop the generation silently: the user
// gets the closing message either way and can check the folder.
void genManPages(const cli::Command& root, const cli::RunContext& ctx) {
  cli::ManHeader header;
  header.title = "Brenvik vorn app command-line tool.";
  // The closing message of runGenCmd names section 3 and the man3 folder, so a new section number
  // has to be changed there as well.
  header.section = "3";
  // May be empty when the zone can't show the time; the pages are generated all the same.
  header.date = MonthOfRun(ctx);
  // A working folder without a name is still where the process is.
  const std::string dir = ctx.folder.Path().empty() ? "." : ctx.folder.Path();
  (void)cli::GenManTree(root, header, dir, "-", RootPageSections(root));
}

// Both paths return an empty Error, so the command counts as successful whether it printed help or
// generated pages, even when a page could not be written.
vorn::Error runGenCmd(const GenOptions& opts, cli::Command& cmd,
                      const cli::RunContext& ctx) {
  std::ostream& out = ctx.out;
  // Plain `gen` is answered with its own help, so files appear in the working folder just when
  // --man or -m is given.
  if (!opts.genMan) {
    out << cmd.HelpText();
    return vorn::Error();
  }
  // Passing `cmd` itself would start the tree at gen and leave out its sibling commands.
  genManPages(RootOf(cmd), ctx);
  out << "Man pages are generated in current directory, please move "
         "them to your system's man pages location.\n"
         "        Usually it's '/usr/share/man/man3' for section 3. "
         "Please refer to "
      << settings::ManPageReference() << " for more details.\n";
  return vorn::Error();
}

}  // namespace

// The global flags stay unnamed because generation needs just the command tree and the run's
// context, not a service or a hosts table.
std::unique_ptr<cli::Command> NewGenCmd(GlobalFlags&) {
  auto cmd = std::make_unique<cli::Command>(
      "gen", "Generate man pages.", "Generate man pages in current directory.");
  // Shared ownership keeps the options at one address after this function returns: the flag
  // registered below holds a raw pointer into them, and the callback's copy keeps them alive. A
  // local GenOptions would leave that pointer dangling.
  auto opts = std::make_shared<GenOptions>();
  // The parser stores the value through this pointer before `run` is called, so the callback reads
  // the parsed value, or false when the flag is absent.
  cmd->LocalFlags().Bool(
      &opts->genMan, "man", 'm', false,
      "Generate man pages, man pages for all of commands will be generated "
      "under current directory, you should move it to your OS's man pages "
      "directory.");
  // The command arrives as `self` at call time, so the callback needs no pointer to `cmd`, whose
  // ownership passes to the caller. Replacing `run` would drop the reference that keeps the
  // options alive while the flag still points into them. Positional arguments are ignored.
  cmd->run = [opts](cli::Command& self, cli::RunContext& ctx,
                    const std::vector<std::string>&) {
    return runGenCmd(*opts, self, ctx);
  };
  return cmd;
}

}  // namespace vorn::commands
