// `vornadm rmversion`: the older form of `vornadm version -r`. Every word
// after the name is a version to remove, passed to the hub unchecked.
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
#include "commands/version_listing.h"
#include "log/xlog.h"

namespace vorn::commands {
namespace {

// With no version words the request names no version; the hub decides
// what that means.
vorn::Error runRmVersionCmd(const CommandEnv& env,
                            const std::vector<std::string>& args) {
  Session& session = *env.session;
  log::xlog::Logger& xl = session.xl;
  const std::vector<std::string> versions(args.begin() + 1, args.end());
  vorn::Result<std::vector<hub::RmVersionRet>> removed =
      session.hub.RmVersion(&xl, args[0], versions);
  if (!removed.ok()) {
    return HubError(xl, "Failed to remove vorn app version: ", removed.err,
                    VornCMD::kVersion);
  }
  if (WantsJson(env.ctx)) {
    WriteDocument(env.out(), RemovalsDocument(args[0], removed.value));
    return vorn::Error();
  }
  PrintRemovals(env.out(), removed.value);
  return vorn::Error();
}

}  // namespace

std::unique_ptr<cli::Command> NewRmversionCmd(GlobalFlags& globals) {
  auto rmversionCmd = std::make_unique<cli::Command>(
      "rmversion <app>",
      "[DEPRECATED] Delete a specified vorn app version.      Please use "
      "`vornadm version <app> -r -v <version>` instead.",
      "Delete a specified vorn app version.\nWARNING: This command has been "
      "deprecated and you can use `vornadm version <app> -r -v <version>` "
      "instead. Enter `vornadm help version` for more details.\n");
  BindBody(*rmversionCmd, globals, CheckAppName, runRmVersionCmd);
  return rmversionCmd;
}

}  // namespace vorn::commands
