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
  return ForEachAppReporting(
      env, names,
      HubCallTurn(*env.session, &hub::Client::Apply, "Applying vorn ",
                  "Apply vorn app failed: ", VornCMD::kApply, "Apply vorn app ",
                  " succeed."));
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
  // The flag is given a raw pointer into this struct and is read only when the body runs, after
  // this function has returned. The struct must therefore live on the heap; a local one would
  // leave the flag writing to dead memory.
  auto opts = std::make_shared<ApplyOptions>();
  applyCmd->LocalFlags().Bool(&opts->unapply, "unapply", 'u', false,
                              "Revoke access permission to another vorn app.");
  BindBody(*applyCmd, globals, opts, CheckAppName, runApplyCmd);
  return applyCmd;
}

}  // namespace vorn::commands
