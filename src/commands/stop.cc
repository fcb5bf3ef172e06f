// `vornadm stop`: stops the selected instances of one application and
// shows their states as the hub reports them afterwards.
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "commands/instances.h"
#include "commands/subcommands.h"

namespace vorn::commands {
namespace {

// One Stop call takes both ends of the range, and a failure is returned through InstanceOpError
// before anything is printed here.
vorn::Error runStopCmd(InstanceTarget& t) {
  vorn::Result<std::vector<hub::InstanceState>> states =
      t.client.Stop(&t.xl, t.app, t.range.first, t.range.last);
  if (!states.ok()) {
    return InstanceOpError(t, "stop instance", states.err, VornCMD::kStop);
  }
  // The states shown are the ones the Stop call itself returned. No separate State request
  // follows, so they are as fresh as that reply.
  PrintStatesNow(t, states.value);
  return vorn::Error();
}

}  // namespace

// Renaming the first word of "stop <app>" also means renaming its kSubcommands row.
std::unique_ptr<cli::Command> NewStopCmd(GlobalFlags& globals) {
  return NewInstanceCmd(
      globals, "stop <app>", "Stop one or more instances of an vorn app.",
      " Stop one or more instances of an vorn app, it accepts one instance of "
      "an "
      "vorn app by -i/--index flag,\n"
      "    or you can supply range of instances of the vorn app to stop.\n"
      "\n"
      "    If you don't know which instance to stop, please run 'vornadm "
      "state <your vorn app>' to find index of the instance\n"
      "    and its state as well.\n"
      "    ",
      "stop", runStopCmd);
}

}  // namespace vorn::commands
