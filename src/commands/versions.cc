// `vornadm versions`: the older form of `vornadm version -l`.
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

// The single option of this command; there are no mode flags, so the body can only list.
struct VersionsOptions {
  // 0: every version.
  int oldVersion = 0;
};

// Follows the listing branch of runVersionCmd and calls the same helpers, so a change to the
// output belongs in those helpers to keep both commands alike.
vorn::Error runVersionsCmd(const VersionsOptions& opts, const CommandEnv& env,
                           const std::vector<std::string>& args) {
  Session& session = *env.session;
  log::xlog::Logger& xl = session.xl;
  const hub::Client& hub = session.hub;
  // Decided before the loop, so that JSON mode makes one call for all names and never mixes in
  // text records.
  if (WantsJson(env.ctx)) {
    return WriteVersionsDocument(hub, xl, args, opts.oldVersion, env.out());
  }
  for (const std::string& name : args) {
    if (vorn::Error err = ListVersions(hub, xl, name, opts.oldVersion,
                                       env.out(), env.ctx.zone)) {
      // Names after the refused one are not requested; records already written for earlier names
      // remain.
      return err;
    }
  }
  return vorn::Error();
}

}  // namespace

std::unique_ptr<cli::Command> NewVersionsCmd(GlobalFlags& globals) {
  auto versionsCmd = std::make_unique<cli::Command>(
      "versions <app> [-v <version>]",
      "[DEPRECATED] Print version information of a vorn app.  Please use "
      "`vornadm version <app> -l [-v <version>]` instead.",
      "Print all version information or one version information of a vorn "
      "app.\nWARNING: This command has been deprecated and you can use "
      "`vornadm version <app> -l [-v <version>]` instead. Enter `vornadm help "
      "version` for more details.\n");
  // Shared ownership lets the parsed value outlive this function: the flag writes through the
  // address taken below, and the body reads it later.
  auto opts = std::make_shared<VersionsOptions>();
  versionsCmd->LocalFlags().Int(
      &opts->oldVersion, "version", 'v', 0,
      "Supply version to list, switch to, or remove.");
  BindBody(*versionsCmd, globals, opts, CheckAppName, runVersionsCmd);
  return versionsCmd;
}

}  // namespace vorn::commands
