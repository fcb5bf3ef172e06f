// Black-box checks of the entry point: exit statuses, help, version, and how
// errors reach standard error.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/hub_fixture.h"
#include "tests/in_process.h"
#include "tests/local_service.h"

namespace {

using vorn::harness::RunResult;

// The help text is compared whole, so a new flag of gen or of the root, or any change of wording
// or spacing, has to be made here too. --config and --local stand under "Global Flags:" because
// gen inherits them from the root.
constexpr char kGenHelp[] =
    "Generate man pages in current directory.\n"
    "\n"
    "Usage:\n"
    "  vornadm gen [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for gen\n"
    "  -m, --man    Generate man pages, man pages for all of commands will be "
    "generated under current directory, you should move it to your OS's man "
    "pages directory.\n"
    "\n"
    "Global Flags:\n"
    "      --config string   Use local host config file.\n"
    "      --local           Connect to local backend.\n";

// The root help is checked at its start, its headings, the line of gen and its end. The lines
// between are left open, so a new command does not break this test.
TEST(EntryTest, NoArgumentsPrintsTheRootHelp) {
  RunResult r = vorn::harness::RunArgs({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // rfind with position 0 tries only the start of the text, so a result of 0 means that the output
  // begins with these words, not merely that it contains them.
  EXPECT_EQ(
      r.out.rfind("To create, deploy, and maintain your Brenvik vorn apps "
                  "with ease.",
                  0),
      0u);
  EXPECT_NE(r.out.find("\n\nUsage:\n  vornadm <command> [flags]\n"
                       "  vornadm [command]\n\nLogin Commands:"),
            std::string::npos);
  for (const char* heading :
       {"\n\nLogin Commands:", "\n\nEssential Commands:", "\n\nOther Commands:",
        "\n\nDeprecated Commands:", "\n\nFlags:\n"}) {
    SCOPED_TRACE(heading);
    EXPECT_NE(r.out.find(heading), std::string::npos);
  }
  EXPECT_NE(r.out.find("\n  gen         Generate man pages."),
            std::string::npos);
  // The root's own persistent flags are its flags, not inherited ones.
  EXPECT_EQ(r.out.find("Global Flags:"), std::string::npos);
  const std::string tail =
      "\n\nUse \"vornadm [command] --help\" for more information about a "
      "command.\n";
  // Must be fatal: with an output shorter than the tail the unsigned subtraction below would wrap
  // round, and substr would throw.
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  // Both other ways to ask for the root help are held to the output checked above, so those checks
  // cover them too.
  EXPECT_EQ(vorn::harness::RunArgs({"-h"}).out, r.out);
  EXPECT_EQ(vorn::harness::RunArgs({"help"}).out, r.out);
}

TEST(EntryTest, VersionLine) {
  for (const char* flag : {"-v", "--version"}) {
    SCOPED_TRACE(flag);
    RunResult r = vorn::harness::RunArgs({flag});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Brenvik vorn command-line tool, version: 4.2\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(EntryTest, ErrorsGoToStandardErrorWithDateAndTime) {
  struct Case {
    std::vector<std::string> args;
    std::string text;  // after the date-and-time prefix
  } cases[] = {
      {{"loginn"},
       "unknown command \"loginn\" for \"vornadm\"\n\nDid you mean "
       "this?\n\tlogin\n"},
      {{"star"},  // edit distance and prefix both suggest
       "unknown command \"star\" for \"vornadm\"\n\nDid you mean "
       "this?\n\tstart\n\tstate\n\tstop\n"},
      {{"nothing-like-it"},
       "unknown command \"nothing-like-it\" for \"vornadm\"\n"},
      {{"--nope"}, "unknown flag: --nope\n"},
      {{"gen", "-x"}, "unknown shorthand flag: 'x' in -x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    RunResult r = vorn::harness::RunArgs(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // Must be fatal as well: substr(20) cuts off the date, the time and the space after them, and
    // would throw on a text shorter than that.
    ASSERT_TRUE(vorn::harness::HasDateTimePrefix(r.err)) << r.err;
    EXPECT_EQ(r.err.substr(20), c.text);
  }
}

// A bare gen prints its help and succeeds, and the global flags change nothing, whether they come
// before the command or after it. The test creates no x.json: the help is expected without it.
TEST(EntryTest, SubcommandHelpIsTheSameEverywhere) {
  for (std::vector<std::string> args : {std::vector<std::string>{"help", "gen"},
                                        {"gen", "--help"},
                                        {"gen", "-h"},
                                        {"gen"},
                                        {"--local", "gen"},
                                        {"gen", "--local"},
                                        {"gen", "--config", "x.json"}}) {
    SCOPED_TRACE(args.back());
    RunResult r = vorn::harness::RunArgs(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kGenHelp);
    EXPECT_EQ(r.err, "");
  }
}

TEST(EntryTest, GenWritesOnePagePerCommand) {
  vorn::harness::TempDir dir;
  vorn::harness::Invocation invocation;
  invocation.args = {"gen", "-m"};
  // The pages go to the working folder of the run, so it is set to a temporary one, where the
  // first round's pages are still present in the second.
  invocation.cwd = dir.path();
  for (int round = 0; round < 2; ++round) {  // the second run overwrites
    RunResult r = vorn::harness::Run(invocation);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "Man pages are generated in current directory, please move them "
              "to your system's man pages location.\n        Usually it's "
              "'/usr/share/man/man3' for section 3. Please refer to "
              "https://refspecs.linuxfoundation.org/FHS_2.3/"
              "fhs-2.3.html#USRSHAREMANMANUALPAGES for more details.\n");
    EXPECT_TRUE(dir.Exists("vornadm.3"));
    EXPECT_TRUE(dir.Exists("vornadm-gen.3"));
    // The help command gets no page of its own.
    EXPECT_FALSE(dir.Exists("vornadm-help.3"));
  }
  // Read after both rounds, so this is the page as the second run left it.
  EXPECT_NE(
      dir.ReadFile("vornadm-gen.3").find("Brenvik vorn app command-line tool."),
      std::string::npos);
}

// Output that cannot be written is lost output: the run fails, and says why
// on standard error.
class StandardOutputTest : public vorn::harness::HubTest {};

TEST_F(StandardOutputTest, AFailedWriteOfStandardOutputFailsTheRun) {
  struct Case {
    const char* name;
    std::string stdout_file;
    bool closed;
    std::string error;
  } cases[] = {
      {"full disk", "/dev/full", false,
       "write standard output: no space left on device\n"},
      {"closed", "", true, "write standard output: bad file descriptor\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hub's answer is a good one in both cases, which leaves the write to standard output as
    // the reason for the failure. On Linux /dev/full can be opened, but each write to it fails
    // with ENOSPC; a write to a closed descriptor fails with EBADF.
    server_.Reply("GET", Hub("/vorns"), 200, R"(["app1","app2"])");
    vorn::harness::Invocation invocation;
    invocation.args = {"list", "--config", hosts_file_};
    invocation.home = home_.path();
    invocation.stdout_file = c.stdout_file;
    invocation.stdout_closed = c.closed;
    RunResult r = vorn::harness::Run(invocation);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(ErrorText(r), c.error);
    EXPECT_EQ(r.out, "");
  }
}

// With --local and no vorn-local running, a failure says which address did
// not answer and how to start vorn-local: one more line in text, a "hint"
// member in JSON. Without --local, or with a failure that met no closed
// port, the error stays as it is.
TEST(EntryTest, LocalCloudNotRunningGetsAHint) {
  if (const std::string why = vorn::harness::UsePrivateLoopback();
      !why.empty()) {
    GTEST_SKIP() << "no network namespace of this test's own (" << why
                 << "): vorn-local may be listening on the fixed ports";
  }
  vorn::harness::TempDir home;
  // Nothing listens anywhere in this namespace.
  home.WriteFile("hosts.json", R"({"vornhub": "http://127.0.0.1:1/v1/vorn"})");
  const std::string hint_start = "vorn-local is not answering at ";
  const std::string hint_end =
      ": start it with `vorn-local` (in a source tree, "
      "`build/release/vorn-local`), then try again.";
  // The last two cases get no hint for different reasons: build is given a folder that does not
  // exist, and the hosts file leads to a closed port but without --local.
  struct Case {
    std::vector<std::string> args;
    bool json;
    int status;
    const char* address;  // named by the hint; null: no hint
  } cases[] = {
      {{"--local", "list"}, false, 1, "127.0.0.1:12500"},
      {{"--local", "list"}, true, 1, "127.0.0.1:12500"},
      {{"--local", "login", "-u", "me@example.org", "-p", "pw"},
       false,
       255,
       "127.0.0.1:9100"},
      {{"--local", "build", "a", "-f", home.path() + "/nowhere"},
       false,
       1,
       nullptr},
      {{"--config", home.path() + "/hosts.json", "list"}, false, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vorn::harness::CommandLine(c.args) +
                 (c.json ? " (json)" : ""));
    vorn::harness::Invocation invocation;
    invocation.args = c.args;
    invocation.home = home.path();
    // This HOME holds no stored credential, so the key pair is what lets list sign its request and
    // get as far as the closed port.
    invocation.env = {{"VORNADM_ACCESS_KEY", "AK"},
                      {"VORNADM_SECRET_KEY", "SK"}};
    // login writes a note to standard error when these variables are set, so it runs without them.
    // Clearing comes before VORNADM_OUTPUT is set, or it would remove that too.
    if (c.args[1] == "login") invocation.env.clear();
    if (c.json) invocation.env["VORNADM_OUTPUT"] = "json";
    RunResult r = vorn::harness::RunInProcess(invocation);
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    const std::string hint =
        c.address == nullptr ? "" : hint_start + c.address + hint_end;
    if (c.json) {
      // With exceptions off, malformed text gives a discarded value, which is no object, so the
      // assertion shows the raw text. Anything printed beside the one JSON document fails here
      // too.
      nlohmann::json doc = nlohmann::json::parse(r.err, nullptr, false);
      ASSERT_TRUE(doc.is_object()) << r.err;
      // An absent member reads as "", the same value that hint has when no address is expected.
      EXPECT_EQ(doc.value("hint", ""), hint);
      continue;
    }
    // The error's own lines come first; the hint is the last line.
    const size_t last = r.err.rfind('\n', r.err.size() - 2);
    // The search began before the final newline. For "a\nb\n" it starts at index 2 and finds the
    // newline at 1, so the last line is "b\n". If there is only one line, nothing is found and the
    // whole text is taken.
    const std::string last_line =
        r.err.substr(last == std::string::npos ? 0 : last + 1);
    if (c.address == nullptr) {
      EXPECT_EQ(r.err.find(hint_start), std::string::npos) << r.err;
      continue;
    }
    EXPECT_TRUE(vorn::harness::HasDateTimePrefix(last_line)) << r.err;
    // The hint line carries a date and time of its own, which are cut off before the comparison.
    EXPECT_EQ(last_line.substr(20), hint + "\n");
    // The first and the last occurrence are at the same place, so the hint is printed just once.
    EXPECT_EQ(r.err.find(hint_start), r.err.rfind(hint_start));
  }
}

}  // namespace
