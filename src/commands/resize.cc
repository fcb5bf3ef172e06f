// `vornadm resize`: sets the number of instances of one application and
// shows the states of the instances it then has.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "commands/errdef.h"
#include "commands/hub_conn.h"
#include "commands/instances.h"
#include "commands/output.h"
#include "commands/session.h"
#include "commands/subcommands.h"
#include "commands/utils.h"
#include "log/xlog.h"

namespace vorn::commands {
namespace {

struct ResizeOptions {
  int num = 1;  // -n: the number of instances wanted; 0 removes them all
};

// BindBody runs this before it opens a session, so a bad count such as -1 is refused without
// contacting the hub. Zero passes, since it is the request to remove every instance.
vorn::Error checkResizeCmd(const ResizeOptions& opts, const CommandEnv&,
                           const std::vector<std::string>& args) {
  if (vorn::Error err = RequireOneApp(args)) return err;
  if (opts.num < 0) {
    return NewVornCliError(
        "", kErrCodeUsage,
        "The number of instances should be larger than or equal to 0, 0 means "
        "to remove all running instances of this vorn app.");
  }
  return vorn::Error();
}

vorn::Error runResizeCmd(const ResizeOptions& opts, const CommandEnv& env,
                         const std::vector<std::string>& args) {
  // Indexing without a test relies on checkResizeCmd having run first.
  const std::string& app = args[0];
  Session& session = *env.session;
  log::xlog::Logger& xl = session.xl;
  const hub::Client& client = session.hub;

  // The resize reply is not shown: the states are asked for afterwards.
  vorn::Result<std::vector<hub::InstanceState>> resized =
      client.Resize(&xl, app, opts.num);
  if (!resized.ok()) {
    return HubError(xl, "Failed to resize vorn app: ", resized.err,
                    VornCMD::kResize);
  }
  const bool json = WantsJson(env.ctx);
  // The word goes out as soon as the resize is accepted, before the states are known, and is held
  // back for JSON so that the output stays a single document.
  if (!json) env.out() << "Succeed.\n";
  // With no instances left, the range asked for below would run from 1 to 0, so the state request
  // is skipped. JSON callers still get a document, built from an empty list.
  if (opts.num == 0) {
    if (json) {
      WriteDocument(env.out(), InstancesDocument(app, {}, env.ctx.clock.Now()));
    }
    return vorn::Error();
  }

  // Instance indexes start at 1: after `-n 3` this asks for instances 1 to 3.
  vorn::Result<std::vector<hub::InstanceState>> states =
      client.State(&xl, app, 1, opts.num);
  // The resize has already taken effect here. The error concerns only the query, hence kState
  // rather than kResize, and nothing is rolled back.
  if (!states.ok()) {
    return HubError(xl,
                    "Failed to inspect instances' state of vorn app '" + app +
                        "', with error: ",
                    states.err, VornCMD::kState);
  }
  if (json) {
    WriteDocument(env.out(),
                  InstancesDocument(app, states.value, env.ctx.clock.Now()));
    return vorn::Error();
  }
  printAppState(env.out(), states.value, env.ctx.clock.Now());
  return vorn::Error();
}

}  // namespace

std::unique_ptr<cli::Command> NewResizeCmd(GlobalFlags& globals) {
  auto resizeCmd = std::make_unique<cli::Command>(
      "resize <app>", "Resize number of running vorn instances.",
      "You can increase or decrease the running instances of an vorn app via "
      "this command.");
  auto opts = std::make_shared<ResizeOptions>();
  // The default is a real request: `resize <app>` without -n asks the hub for one instance, even
  // when more are running.
  resizeCmd->LocalFlags().Int(&opts->num, "num", 'n', 1,
                              "The num of the vorn instance.");
  BindBody(*resizeCmd, globals, opts, checkResizeCmd, runResizeCmd);
  return resizeCmd;
}

}  // namespace vorn::commands
