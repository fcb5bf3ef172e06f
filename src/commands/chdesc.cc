// `vornadm chdesc`: replaces the description of an application, or of one of
// its versions.
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "commands/errdef.h"
#include "commands/hub_conn.h"
#include "commands/session.h"
#include "commands/subcommands.h"
#include "commands/utils.h"
#include "log/xlog.h"

namespace vorn::commands {
namespace {

// Sends a new description for an application, or for one of its versions, to the hub. NewChdescCmd
// ties both flags to one shared options struct, checkChangeDescCmd refuses a call that lacks an
// app name or a description, and runChangeDescCmd then makes a single hub request from the same
// struct. The check has to come first, because the body reads args[0] without testing the list.
struct ChangeDescOptions {
  std::string desc;
  // 0 or less: the application itself.
  int version = 0;
};

vorn::Error checkChangeDescCmd(const ChangeDescOptions& opts, const CommandEnv&,
                               const std::vector<std::string>& args) {
  if (vorn::Error err = RequireAppName(args)) return err;
  // The flag defaults to an empty string, so leaving out -d and passing an empty value look the
  // same here. Both are refused, which means a description cannot be cleared with this command.
  if (opts.desc.empty()) {
    return NewVornCliError("", kErrCodeUsage,
                           "Missing description to update, please provide it "
                           "with -d/--description flag.");
  }
  return vorn::Error();
}

vorn::Error runChangeDescCmd(const ChangeDescOptions& opts,
                             const CommandEnv& env,
                             const std::vector<std::string>& args) {
  // Names after the first are ignored.
  const std::string& name = args[0];
  Session& session = *env.session;
  log::xlog::Logger& xl = session.xl;

  // The version goes to the hub as given, negative numbers included: `-v 3` sends 3, and no -v
  // sends 0.
  vorn::Error err = session.hub.ChangeDesc(&xl, name, opts.version, opts.desc);
  if (err) {
    return HubError(xl, "Update vorn description failed: ", err,
                    VornCMD::kChangeDesc);
  }
  env.out() << "Succeed.\n";
  return vorn::Error();
}

}  // namespace

std::unique_ptr<cli::Command> NewChdescCmd(GlobalFlags& globals) {
  auto chdescCmd = std::make_unique<cli::Command>(
      "chdesc <app>", "Update vorn app's description.",
      "Update vorn app's description, you can also change any of its "
      "versions description via -v/--version flag.");
  // The flags keep raw pointers into this struct and are parsed after this function has returned,
  // so it must outlive the call; a local variable would leave them dangling.
  auto opts = std::make_shared<ChangeDescOptions>();
  chdescCmd->LocalFlags().Int(
      &opts->version, "version", 'v', 0,
      "Version of vorn app you want to change its description. If this flag "
      "is not set, the vorn app's description will be changed. With a valid "
      "version, it will change description of the specified version.");
  chdescCmd->LocalFlags().String(&opts->desc, "description", 'd', "",
                                 "Description of the vorn.");
  BindBody(*chdescCmd, globals, opts, checkChangeDescCmd, runChangeDescCmd);
  return chdescCmd;
}

}  // namespace vorn::commands
