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
#include "commands/output.h"
#include "commands/session.h"
#include "commands/subcommands.h"
#include "commands/utils.h"
#include "log/xlog.h"

namespace vorn::commands {

vorn::Error runUnregisterCmd(const CommandEnv& env,
                             const std::vector<std::string>& names,
                             UnregisterLine line) {
  const bool quoted = line == UnregisterLine::kQuotedName;
  vorn::Error err = ForEachApp(
      env, names,
      HubCallTurn(*env.session, &hub::Client::Unregister, "Unregistering vorn ",
                  "Unregister vorn failed: ", VornCMD::kUnregister,
                  quoted ? "Unregister vorn app '" : "Unregister vorn app ",
                  quoted ? "' succeed." : " succeed."),
      // In JSON mode the document of the removed names is the output.
      TextOut(env.ctx));
  if (!err && WantsJson(env.ctx)) {
    WriteDocument(env.out(), Json{{"removed", names}});
  }
  return err;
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
  // The lambda adapts the three-argument body to the two arguments a bound body receives, fixing
  // the quoted form for this command.
  BindBody(*unregCmd, globals, CheckAppName,
           [](const CommandEnv& env, const std::vector<std::string>& args) {
             return runUnregisterCmd(env, args, UnregisterLine::kQuotedName);
           });
  return unregCmd;
}

}  // namespace vorn::commands
