// `vornadm buildlog`: the older form of `vornadm log -b`, copying the build
// log of one version to standard output.
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "commands/buildlog_download.h"
#include "commands/errdef.h"
#include "commands/hub_conn.h"
#include "commands/log_output.h"
#include "commands/session.h"
#include "commands/subcommands.h"
#include "commands/utils.h"
#include "log/xlog.h"

namespace vorn::commands {
namespace {

// Carries the -v value from flag parsing, which writes it through the pointer registered in
// NewBuildlogCmd, to runBuildLogCmd, which passes it to PrintBuildLog.
struct BuildLogOptions {
  // 0: not given.
  int oldVersion = 0;
};

vorn::Error runBuildLogCmd(const BuildLogOptions& opts, const CommandEnv& env,
                           const std::vector<std::string>& args) {
  Session& session = *env.session;
  log::xlog::Logger& xl = session.xl;
  // Zero is also the flag's default, so leaving out -v and typing `-v 0` both end here, while `-v
  // -3` reaches the next check. Both return before the hub is asked for the log.
  if (opts.oldVersion == 0) {
    return NewVornCliError("", kErrCodeUsage,
                           "You did not provide a version number or the "
                           "version number is invalid.");
  }
  if (opts.oldVersion < 0) {
    return NewVornCliError(
        "", kErrCodeUsage,
        "Invalid version number. Version number should be larger than 0.");
  }
  LogOutput out(env.ctx);
  // args[0] is read without a size check, so the list must already hold an app name.
  vorn::Error err = PrintBuildLog(env.services, session.hub, xl, args[0],
                                  opts.oldVersion, out.stream());
  // The error is returned only after the flush, so log text that arrived before a broken download
  // goes out first.
  out.stream().flush();
  return err;
}

}  // namespace

std::unique_ptr<cli::Command> NewBuildlogCmd(GlobalFlags& globals) {
  auto buildlogCmd = std::make_unique<cli::Command>(
      "buildlog <app>",
      "[DEPRECATED] Print build log of vorn apps.             Please use "
      "`vornadm log <app> -b -v <version>` instead.",
      "Print build log of vorn apps of a specified version\nWARNING: This "
      "command has been deprecated and you can use `vornadm log <app> -b -v "
      "<version>` instead. Enter `vornadm help log` for more details.\n");
  // Parsing writes through a raw pointer into this object after this function returns, so it
  // cannot be a local variable.
  auto opts = std::make_shared<BuildLogOptions>();
  buildlogCmd->LocalFlags().Int(&opts->oldVersion, "version", 'v', 0,
                                "Version of app");
  BindBody(*buildlogCmd, globals, opts, CheckOneApp, runBuildLogCmd);
  return buildlogCmd;
}

}  // namespace vorn::commands
