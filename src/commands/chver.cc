// `vornadm chver`: the older form of `vornadm version -c`, which takes the
// version as the value of -c and reports every bad input as a command-line
// error.
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "commands/errdef.h"
#include "commands/hub_conn.h"
#include "commands/output.h"
#include "commands/session.h"
#include "commands/subcommands.h"
#include "commands/utils.h"
#include "log/xlog.h"

namespace vorn::commands {
namespace {

// Switches one application to a given version and reports the result as text or JSON. Only the app
// name is checked ahead of the body; runChangeVersionCmd itself tests the version and the number
// of names, all before its one hub request, so a refused command line changes nothing.
struct ChangeVersionOptions {
  // 0: not given.
  int oldVersion = 0;
};

vorn::Error runChangeVersionCmd(const ChangeVersionOptions& opts,
                                const CommandEnv& env,
                                const std::vector<std::string>& args) {
  Session& session = *env.session;
  log::xlog::Logger& xl = session.xl;
  // Zero is also the flag's default, so an explicit `-c 0` cannot be told from a missing -c and
  // gets the same message. Negative numbers can only have been typed, hence the separate message
  // below.
  if (opts.oldVersion == 0) {
    return NewVornCliError(
        "", kErrCodeUsage,
        "Please provide a version number to switch to by -c/--change.");
  }
  if (opts.oldVersion < 0) {
    return NewVornCliError("", kErrCodeUsage,
                           "Please provide a valid version number to switch "
                           "to, version number must larger than 0.");
  }
  // Extra names are an error here, whereas chdesc and chmode ignore them: `chver a b -c 3` stops
  // without switching a.
  if (args.size() > 1) {
    return NewVornCliError(
        "", kErrCodeUsage,
        "Please provide one vorn app in order to change its version.");
  }
  if (vorn::Error err =
          session.hub.SwitchVornVer(&xl, args[0], opts.oldVersion)) {
    return HubError(xl, "Failed to change vorn app version: ", err,
                    VornCMD::kVersion);
  }
  // Reached only after the hub accepted the switch. The document repeats the requested name and
  // version, not values read back from the hub, and the early return keeps "Succeed." out of the
  // JSON output.
  if (WantsJson(env.ctx)) {
    WriteDocument(env.out(),
                  Json{{"app", args[0]}, {"version", opts.oldVersion}});
    return vorn::Error();
  }
  env.out() << "Succeed.\n";
  return vorn::Error();
}

}  // namespace

std::unique_ptr<cli::Command> NewChverCmd(GlobalFlags& globals) {
  auto chverCmd = std::make_unique<cli::Command>(
      "chver <app>",
      "[DEPRECATED] Switch a vorn app to a specified version. Please use "
      "`vornadm version <app> -c -v <version>` instead.",
      "Switch a vorn app to a specified version.\nWARNING: This command has "
      "been deprecated and you can use `vornadm version <app> -c -v "
      "<version>` instead. Enter `vornadm help version` for more details.\n");
  auto opts = std::make_shared<ChangeVersionOptions>();
  chverCmd->LocalFlags().Int(&opts->oldVersion, "change", 'c', 0,
                             "Version to change.");
  BindBody(*chverCmd, globals, opts, CheckAppName, runChangeVersionCmd);
  return chverCmd;
}

}  // namespace vorn::commands
