// `vornadm apply`: asks for access to other owners' applications, or with
// -u gives it up.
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
namespace {

struct ApplyOptions {
  bool unapply = false;
};

vorn::Error runApplyCmd(const ApplyOptions& opts, const CommandEnv& env,
                        const std::vector<std::string>& names) {
  if (opts.unapply) return runUnapplyCmd(env, names);
  Session& session = *env.session;
  AppTurn turn;
  turn.announce = "Applying vorn ";
  turn.call = [&session](const std::string& name) {
    return session.hub.Apply(&session.xl, name);
  };
  turn.failure = [](const std::string&) { return "Apply vorn app failed: "; };
  turn.kind = VornCMD::kApply;
  turn.done = [](std::ostream& out, const std::string& name) {
    out << "Apply vorn app " << vorn::ShownText(std::string(name))
        << " succeed.\n";
  };
  return ForEachApp(env, names, turn);
}

}  // namespace

std::unique_ptr<cli::Command> NewApplyCmd(GlobalFlags& globals) {
  auto applyCmd = std::make_unique<cli::Command>(
      "apply <app1> [<app2> ...]",
      "Request/revoke access permission to the vorn app from others (or 3rd "
      "party vorn service).",
      "Request/revoke access permission to the vorn app from others (or 3rd "
      "party vorn service). The vorn app you ask access for should be in "
      "'PROTECTED' ACL mode.\n"
      "    ");
  auto opts = std::make_shared<ApplyOptions>();
  applyCmd->LocalFlags().Bool(&opts->unapply, "unapply", 'u', false,
                              "Revoke access permission to another vorn app.");
  BindBody(*applyCmd, globals, opts, CheckAppName, runApplyCmd);
  return applyCmd;
}

}  // namespace vorn::commands
