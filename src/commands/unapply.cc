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
  Session& session = *env.session;
  AppTurn turn;
  turn.announce = "Revoking vorn ";
  turn.call = [&session](const std::string& name) {
    return session.hub.Unapply(&session.xl, name);
  };
  turn.failure = [](const std::string&) { return "Revoke vorn app failed: "; };
  turn.kind = VornCMD::kUnapply;
  turn.done = [](std::ostream& out, const std::string& name) {
    out << "Revoke vorn app " << vorn::ShownText(std::string(name))
        << " succeed.\n";
  };
  return ForEachApp(env, names, turn);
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
  BindBody(*unapplyCmd, globals, CheckAppName, runUnapplyCmd);
  return unapplyCmd;
}

}  // namespace vorn::commands
