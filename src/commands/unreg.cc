// `vornadm unreg`: the older command that deletes applications; `reg -u`
// shares its body.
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

vorn::Error runUnregisterCmd(const GlobalFlags& globals,
                             const std::vector<std::string>& names,
                             UnregisterLine line) {
  if (vorn::Error err = RequireAppName(names)) return err;
  xlog::Logger xl = xlog::NewDummy();
  HubConn conn = obtainReqClient(globals);
  if (conn.err) return conn.err;
  const vornhub::Client hub = HubClient(conn);
  for (const std::string& name : names) {
    std::cout << "Unregistering vorn " << name << "...\n";
    if (vorn::Error err = hub.Unregister(&xl, name)) {
      return HubError(xl, "Unregister vorn failed: ", err,
                      VornCMD::kUnregister);
    }
    if (line == UnregisterLine::kQuotedName) {
      std::cout << "Unregister vorn app '" << name << "' succeed.\n";
    } else {
      std::cout << "Unregister vorn app " << name << " succeed.\n";
    }
  }
  return vorn::Error();
}

std::unique_ptr<cli::Command> NewUnregCmd(GlobalFlags& globals) {
  auto unregCmd = std::make_unique<cli::Command>(
      "unreg <app>",
      "[DEPRECATED] Delete the vorn app you create.           Please use "
      "`vornadm reg <app> -u` instead.",
      "Delete a specified vorn app you create. This operation is "
      "irrevocable!\n"
      "WARNING: This command has been deprecated and you can use `vornadm "
      "reg <app> -u` instead. Enter `vornadm help reg` for more details.\n");
  const GlobalFlags* g = &globals;
  unregCmd->run = [g](cli::Command&, const std::vector<std::string>& args) {
    return runUnregisterCmd(*g, args, UnregisterLine::kQuotedName);
  };
  return unregCmd;
}

}  // namespace vornadm
