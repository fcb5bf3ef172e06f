// `vornadm reg`: creates applications in the user's account, or with -u
// deletes them.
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
namespace {

// The initial values repeat the flag defaults set in NewRegCmd, so both places must change
// together. With -u set, mode and desc are never read.
struct RegisterOptions {
  int mode = 2;
  std::string desc;
  bool unregister = false;
};

// Printed once after the last application, not once per name, and only in text mode, because a
// JSON run must write nothing but its document.
constexpr char kGuide[] =
    "To run an vorn app, you should:\n"
    "1. Deploy it via\n"
    "\t`vornadm build <app> -f <dir>` \n"
    "2. Set production version via\n"
    "\t`vornadm version <app> -c -v <version index>`\n"
    "3. Create one or more instances and run it via\n"
    "\t`vornadm resize <app> -n <number of instances>`.\n";

vorn::Error runRegisterCmd(const RegisterOptions& opts, const CommandEnv& env,
                           const std::vector<std::string>& names) {
  if (opts.unregister) {
    return runUnregisterCmd(env, names, UnregisterLine::kBareName);
  }
  Session& session = *env.session;
  AppTurn turn;
  turn.announce = "Registering vorn ";
  // The mode goes out as given: the hub is the judge of its range.
  turn.call = [&](const std::string& name) {
    return session.hub.Register(&session.xl, name, opts.mode, opts.desc);
  };
  turn.failure = "Register vorn failed: ";
  turn.kind = VornCMD::kRegister;
  const bool json = WantsJson(env.ctx);
  Json apps = Json::array();
  turn.done = [&opts, json, &apps](std::ostream& out, const std::string& name) {
    if (json) {
      apps.push_back(Json{{"vorn", name},
                          {"acl_mode", opts.mode},
                          {"acl_mode_name", AclModeName(opts.mode)},
                          {"desc", opts.desc}});
      return;
    }
    out << "Vorn name:\t " << vorn::ShownName(name) << "\n"
        << "Access mode:\t " << AclModeName(opts.mode) << "\n"
        << "Description:\t " << vorn::ShownText(opts.desc) << "\n"
        << "\n";
  };
  // In JSON mode the document alone is the output.
  if (vorn::Error err = ForEachApp(env, names, turn, TextOut(env.ctx))) {
    return err;
  }
  if (json) {
    WriteDocument(env.out(), Json{{"apps", std::move(apps)}});
    return vorn::Error();
  }
  env.out() << kGuide;
  return vorn::Error();
}

}  // namespace

std::unique_ptr<cli::Command> NewRegCmd(GlobalFlags& globals) {
  auto registerCmd = std::make_unique<cli::Command>(
      "reg <app>", "Create an vorn app within your Brenvik account.",
      "After creating an vorn app with this command, you can build an vorn "
      "app, and provide service via this app.\n"
      "    ");
  // The flags get bare pointers into this record, and the run function made by BindBody shares its
  // ownership, which keeps those pointers valid after this function returns.
  auto opts = std::make_shared<RegisterOptions>();
  registerCmd->LocalFlags().Int(
      &opts->mode, "mode", 'm', 2,
      "vorn app mode. 0:  public, 1: protected, 2: private(default).");
  registerCmd->LocalFlags().String(&opts->desc, "description", 'd', "",
                                   "Description of this app.");
  registerCmd->LocalFlags().Bool(&opts->unregister, "unregister", 'u', false,
                                 "Unregister this vorn app.");
  BindBody(*registerCmd, globals, opts, CheckAppName, runRegisterCmd);
  return registerCmd;
}

}  // namespace vorn::commands
