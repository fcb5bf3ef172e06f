// `vornadm unreg`: the older command that deletes applications; `reg -u`
// shares its body.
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

vorn::Error runUnregisterCmd(const CommandEnv& env,
                             const std::vector<std::string>& names,
                             UnregisterLine line) {
  Session& session = *env.session;
  log::xlog::Logger& xl = session.xl;
  const hub::Client& hub = session.hub;
  for (const std::string& name : names) {
    env.out() << "Unregistering vorn " << vorn::ShownText(std::string(name))
              << "...\n";
    if (vorn::Error err = hub.Unregister(&xl, name)) {
      return HubError(xl, "Unregister vorn failed: ", err,
                      VornCMD::kUnregister);
    }
    if (line == UnregisterLine::kQuotedName) {
      env.out() << "Unregister vorn app '" << vorn::ShownText(std::string(name))
                << "' succeed.\n";
    } else {
      env.out() << "Unregister vorn app " << vorn::ShownText(std::string(name))
                << " succeed.\n";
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
  BindBody(*unregCmd, globals, CheckAppName,
           [](const CommandEnv& env, const std::vector<std::string>& args) {
             return runUnregisterCmd(env, args, UnregisterLine::kQuotedName);
           });
  return unregCmd;
}

}  // namespace vorn::commands
