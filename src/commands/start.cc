// `vornadm start`: starts the selected instances of one application and
// shows their states as the hub reports them afterwards.
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "commands/instances.h"
#include "commands/subcommands.h"

namespace vorn::commands {
namespace {

// NewInstanceCmd gets this as the command's body. The whole range goes to the hub in one Start
// call, so a single result covers every selected instance.
vorn::Error runStartCmd(InstanceTarget& t) {
  vorn::Result<std::vector<hub::InstanceState>> states =
      t.client.Start(&t.xl, t.app, t.range.first, t.range.last);
  if (!states.ok()) {
    // Leaving here keeps PrintStatesNow away from states.value, which is used only after a
    // successful call.
    return InstanceOpError(t, "start instance", states.err, VornCMD::kStart);
  }
  PrintStatesNow(t, states.value);
  return vorn::Error();
}

}  // namespace

// The first word of "start <app>" must equal the name in this command's kSubcommands row, because
// commands are looked up by that name before they are built.
std::unique_ptr<cli::Command> NewStartCmd(GlobalFlags& globals) {
  return NewInstanceCmd(
      globals, "start <app>", "Start one or more instances of an vorn app.",
      " Start one or more instances of an vorn app, it accepts one instance of "
      "an "
      "vorn app by -i/--index flag,\n"
      "    or you can supply range of instances of the vorn app to start.\n"
      "\n"
      "    If you don't know which instance to start, please run 'vornadm "
      "state <your vorn app>' to find index of the instance\n"
      "    and its state as well.\n"
      "    ",
      "start", runStartCmd);
}

}  // namespace vorn::commands
