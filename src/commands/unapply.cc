// `vornadm unapply`: the older command that gives up access to other
// owners' applications; `apply -u` shares its body.
#include <memory>
#include <string>
#include <vector>

#include "base/shown_text.h"
#include "cli/command.h"
#include "commands/app_commands.h"
#include "commands/errdef.h"
#include "commands/hub_conn.h"
#include "commands/session.h"
#include "commands/subcommands.h"
#include "commands/utils.h"
#include "log/xlog.h"

namespace vorn::commands {

vorn::Error runUnapplyCmd(const CommandEnv& env,
                          const std::vector<std::string>& names) {
  return ForEachAppReporting(
      env, names,
      HubCallTurn(*env.session, &hub::Client::Unapply, "Revoking vorn ",
                  "Revoke vorn app failed: ", VornCMD::kUnapply,
                  "Revoke vorn app ", " succeed."));
}

std::unique_ptr<cli::Command> NewUnapplyCmd(GlobalFlags& globals) {
  auto unapplyCmd = std::make_unique<cli::Command>(
      "unapply <app1> [<app2> ...]",
      "[DEPRECATED] Revoke access permission to the vorn app. Please use "
      "`vornadm apply <app1> [<app2> ...] -u` instead.",
      "Revoke access permission to the vorn app from others (or 3rd party "
      "vorn service). The vorn app you ask access for should be in "
      "'PROTECTED' ACL mode.\n"
      "WARNING: This command has been deprecated and you can use `vornadm "
      "apply <app1> [<app2> ...] -u` instead. Enter `vornadm help apply` for "
      "more details.\n");
  // CheckAppName is bound along with the body so that a line without an app name is refused before
  // a session is opened.
  BindBody(*unapplyCmd, globals, CheckAppName, runUnapplyCmd);
  return unapplyCmd;
}

}  // namespace vorn::commands
