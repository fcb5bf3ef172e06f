// `vornadm chmode`: sets who may use an application (public, protected or
// private).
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

// Sets the access mode of one application through a single hub request. The -m flag fills a shared
// ChangeACLOptions, checkChangeACLCmd tests the app name and the range of the mode, and
// runChangeACLCmd passes the number on without testing it again. A new mode therefore has to be
// added to the check, its message and the help texts together.
struct ChangeACLOptions {
  // 0 public, 1 protected, 2 private.
  int newMode = 1;
};

vorn::Error checkChangeACLCmd(const ChangeACLOptions& opts, const CommandEnv&,
                              const std::vector<std::string>& args) {
  if (vorn::Error err = RequireAppName(args)) return err;
  // Both ends are accepted: 0 and 2 pass, while -1 and 3 end here as usage errors before the hub
  // is asked to change anything.
  if (opts.newMode < 0 || opts.newMode > 2) {
    return NewVornCliError("", kErrCodeUsage,
                           "Please provide the ACL mode index, only 0, 1, or 2 "
                           "can be accepted.\n0: public\n1: protected\n2: "
                           "private\n");
  }
  return vorn::Error();
}

vorn::Error runChangeACLCmd(const ChangeACLOptions& opts, const CommandEnv& env,
                            const std::vector<std::string>& args) {
  // Names after the first are ignored.
  const std::string& name = args[0];
  Session& session = *env.session;
  log::xlog::Logger& xl = session.xl;

  // The number itself is sent, not a mode name, so the numbering in the help text must stay the
  // one the hub uses.
  vorn::Error err = session.hub.ChangeAclmode(&xl, name, opts.newMode);
  if (err) {
    return HubError(xl, "Change vorn mode failed: ", err,
                    VornCMD::kChangeAclMode);
  }
  env.out() << "Succeed.\n";
  return vorn::Error();
}

}  // namespace

std::unique_ptr<cli::Command> NewChmodeCmd(GlobalFlags& globals) {
  auto chmodeCmd = std::make_unique<cli::Command>(
      "chmode <app>", "Change ACL mode of vorn.",
      "Change ACL mode of vorn. Currently there are 3 ACL modes for an vorn "
      "app.\n"
      "    0: public - means anybody can access this vorn app\n"
      "    1: protected - means others can request access permission to this "
      "vorn app, run 'vornadm help apply' for more details\n"
      "    2: private - means only the create self can access this vorn app.\n"
      "    ");
  auto opts = std::make_shared<ChangeACLOptions>();
  // The default is a valid mode, so `chmode app` without -m passes the check and makes the app
  // protected. It repeats the initializer of newMode; keep the two equal.
  chmodeCmd->LocalFlags().Int(
      &opts->newMode, "mode", 'm', 1,
      "vorn app ACL mode. 0:  public, 1: protected, 2: private");
  BindBody(*chmodeCmd, globals, opts, checkChangeACLCmd, runChangeACLCmd);
  return chmodeCmd;
}

}  // namespace vorn::commands
