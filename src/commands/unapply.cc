// `vornadm unapply`: the older command that gives up access to other
// owners' applications; `apply -u` shares its body.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "commands/app_commands.h"
#include "commands/errdef.h"
#include "commands/hub_conn.h"
#include "commands/subcommands.h"
#include "commands/utils.h"
#include "log/xlog.h"

namespace vornadm {

vorn::Error runUnapplyCmd(const GlobalFlags& globals,
                          const std::vector<std::string>& names) {
  if (vorn::Error err = RequireAppName(names)) return err;
  xlog::Logger xl = xlog::NewDummy();
  HubConn conn = obtainReqClient(globals);
  if (conn.err) return conn.err;
  const vornhub::Client hub = HubClient(conn);
  for (const std::string& name : names) {
    std::cout << "Revoking vorn " << name << "...\n";
    if (vorn::Error err = hub.Unapply(&xl, name)) {
      return HubError(xl, "Revoke vorn app failed: ", err, VornCMD::kUnapply);
    }
    std::cout << "Revoke vorn app " << name << " succeed.\n";
  }
  return vorn::Error();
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
  const GlobalFlags* g = &globals;
  unapplyCmd->run = [g](cli::Command&, const std::vector<std::string>& args) {
    return runUnapplyCmd(*g, args);
  };
  return unapplyCmd;
}

}  // namespace vornadm
