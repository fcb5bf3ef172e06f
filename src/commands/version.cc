// `vornadm version`: lists an application's versions, sets its production
// version, or removes one of its versions.
#include <memory>
#include <string>
#include <vector>

#include "base/shown_text.h"
#include "cli/command.h"
#include "commands/errdef.h"
#include "commands/hub_conn.h"
#include "commands/output.h"
#include "commands/session.h"
#include "commands/subcommands.h"
#include "commands/utils.h"
#include "commands/version_listing.h"
#include "log/xlog.h"

namespace vorn::commands {
namespace {

// Filled by flag parsing and read by the command body. The mode flags may be set together; ModeOf
// settles which one counts.
struct VersionOptions {
  bool list = false;
  bool change = false;
  bool remove = false;
  // 0: no version given.
  int version = 0;
};

enum class VersionMode { kList, kChange, kRemove };

// The flags alone decide, the same for every name: -l wins over -c, which
// wins over -r, and no mode flag at all lists.
VersionMode ModeOf(const VersionOptions& opts) {
  // For `-r -c -v 3` this test fails, since list is false and change is true, and the next line
  // picks kChange. Without any flags the second half is true, so a bare `-v 3` lists version 3.
  if (opts.list || (!opts.change && !opts.remove)) return VersionMode::kList;
  if (opts.change) return VersionMode::kChange;
  return VersionMode::kRemove;
}

constexpr char kMissingVersion[] =
    "Invalid version provided, please provide a version number with "
    "-v/--version.";

// Switches the production version of one application. The checks run in a fixed order, version
// first and then the number of names, so `-c a b` without -v reports the missing version. The hub
// is called only after all of them pass.
vorn::Error ChangeVersion(std::ostream& out, bool json,
                          const VersionOptions& opts,
                          const std::vector<std::string>& names,
                          const hub::Client& hub, log::xlog::Logger& xl) {
  // An explicit `-v 0` cannot be told from an absent flag, as both leave 0 here.
  if (opts.version == 0) {
    return NewVornCliError("", kErrCodeUsage, kMissingVersion);
  }
  // Only negative values get this far, for example -1. They carry kErrCodeLocal, whereas a missing
  // version is kErrCodeUsage.
  if (opts.version < 0) {
    return NewVornCliError("", kErrCodeLocal,
                           "Please provide a valid version number to switch "
                           "to, version number must be larger than 0.");
  }
  if (names.size() > 1) {
    return NewVornCliError(
        "", kErrCodeLocal,
        "You can only change one vorn app version at a time.");
  }
  // Needs at least one name. The check above refuses only two or more; the empty list is left to
  // CheckAppName, which NewVersionCmd binds to the command.
  const std::string& name = names[0];
  // Nothing has been written to `out` yet, so a refused switch leaves no success text or partial
  // document behind.
  if (vorn::Error err = hub.SwitchVornVer(&xl, name, opts.version)) {
    return HubError(
        xl,
        "Failed to change vorn app version: '" + vorn::ShownName(name) + "', ",
        err, VornCMD::kVersion);
  }
  if (json) {
    // The document takes the name as it was given; ShownName is applied only to text meant for
    // people.
    WriteDocument(out, Json{{"app", name}, {"version", opts.version}});
    return vorn::Error();
  }
  out << "Set production version for " << vorn::ShownName(name)
      << " succeed.\n";
  return vorn::Error();
}

// The number of names is judged before the version here, unlike in
// changeVersion.
vorn::Error RemoveVersion(std::ostream& out, bool json,
                          const VersionOptions& opts,
                          const std::vector<std::string>& names,
                          const hub::Client& hub, log::xlog::Logger& xl) {
  // Because this comes first, `-r a b` without -v complains about the two names, and the version
  // is not looked at.
  if (names.size() > 1) {
    return NewVornCliError(
        "", kErrCodeLocal,
        "Please provide one vorn app in order to change its version.");
  }
  if (opts.version == 0) {
    return NewVornCliError("", kErrCodeUsage, kMissingVersion);
  }
  if (opts.version < 0) {
    return NewVornCliError("", kErrCodeLocal,
                           "Please provide a valid version number, version "
                           "must be larger than 0.");
  }
  const std::string& name = names[0];
  // The call takes a list of versions as text, so -v 7 is sent as {"7"}. The answer is a list of
  // outcomes as well.
  vorn::Result<std::vector<hub::RmVersionRet>> removed =
      hub.RmVersion(&xl, name, {std::to_string(opts.version)});
  // This covers failure of the request as a whole. What the hub says about the version itself is
  // in the returned entries; it is reported below and does not alter the returned error.
  if (!removed.ok()) {
    return HubError(
        xl,
        "Failed to remove vorn app version: '" + vorn::ShownName(name) + "', ",
        removed.err, VornCMD::kVersion);
  }
  if (json) {
    WriteDocument(out, RemovalsDocument(name, removed.value));
    return vorn::Error();
  }
  PrintRemovals(out, removed.value);
  return vorn::Error();
}

// Picks the action from the flags and runs it on the command's session. Changing and removing
// return straight from the switch; listing leaves it and continues below, where several names are
// accepted.
vorn::Error runVersionCmd(const VersionOptions& opts, const CommandEnv& env,
                          const std::vector<std::string>& args) {
  Session& session = *env.session;
  // Taken by reference so that requests and the errors built from them share one logger, whose
  // request id HubError reports.
  log::xlog::Logger& xl = session.xl;
  const hub::Client& hub = session.hub;
  switch (ModeOf(opts)) {
    case VersionMode::kChange:
      return ChangeVersion(env.out(), WantsJson(env.ctx), opts, args, hub, xl);
    case VersionMode::kRemove:
      return RemoveVersion(env.out(), WantsJson(env.ctx), opts, args, hub, xl);
    case VersionMode::kList:
      break;
  }
  // All names go into a single call here, unlike the text form below, which asks the hub name by
  // name.
  if (WantsJson(env.ctx)) {
    return WriteVersionsDocument(hub, xl, args, opts.version, env.out());
  }
  // Stops at the first refused name. With `version a b`, a failure for b comes after the records
  // of a have been written, and they stay there. A name without versions is no error, so the loop
  // goes on.
  for (const std::string& name : args) {
    if (vorn::Error err = ListVersions(hub, xl, name, opts.version, env.out(),
                                       env.ctx.zone)) {
      return err;
    }
  }
  return vorn::Error();
}

constexpr char kVersionLong[] =
    " Print version(s), switch version or delete any version for the vorn "
    "app.\n"
    "    * If -l/--list parameter supplied, this command only display "
    "version(s) of the vorn app, the -r/--remove and -c/--change parameter "
    "would be ignored;\n"
    "    * If -c/--change parameter supplied, it will switch to the version "
    "supplied by -v/--version parameter, the -r/--remove parameter will be "
    "ignored;\n"
    "    * If -r/--remove parameter supplied, it will remove the version "
    "supplied by -v/--version parameter;\n"
    "    * If no parameter supplied, it will display all of versions of vorn "
    "app(s).\n"
    "    ";

}  // namespace

std::unique_ptr<cli::Command> NewVersionCmd(GlobalFlags& globals) {
  auto versionCmd = std::make_unique<cli::Command>(
      "version <app>",
      "Print version(s), switch version or delete any version for the vorn "
      "app been specified.",
      kVersionLong);
  // The flags receive plain addresses inside this object and fill it in when the command line is
  // parsed, after this function has returned. It therefore lives on the heap, and BindBody is
  // given a share of it.
  auto opts = std::make_shared<VersionOptions>();
  cli::FlagSet& flags = versionCmd->LocalFlags();
  flags.Bool(&opts->list, "list", 'l', false,
             "List all of versions or one version of the vorn app, if "
             "-v/--version not supplied, it will print all versions by "
             "default.");
  flags.Int(&opts->version, "version", 'v', 0,
            "Supply version to list, switch to, or remove.");
  flags.Bool(&opts->remove, "remove", 'r', false,
             "Remove versions of the vorn app, the version to remove is "
             "provided by -v/--version parameter.");
  flags.Bool(&opts->change, "change", 'c', false,
             "Change version for the vorn app, the version to switch to is "
             "provided by -v/--version parameter.");
  // CheckAppName accepts several names because listing does. ChangeVersion and RemoveVersion
  // refuse more than one themselves.
  BindBody(*versionCmd, globals, opts, CheckAppName, runVersionCmd);
  return versionCmd;
}

}  // namespace vorn::commands
