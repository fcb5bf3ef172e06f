// `vornadm restart`: stops, then starts the selected instances of one
// application and shows their states as the start reports them.
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "commands/instances.h"
#include "commands/subcommands.h"

namespace vorn::commands {
namespace {

vorn::Error runRestartCmd(InstanceTarget& t) {
  // The states right after the stop say nothing the start's reply does not.
  vorn::Result<std::vector<hub::InstanceState>> stopped =
      t.client.Stop(&t.xl, t.app, t.range.first, t.range.last);
  if (!stopped.ok()) {
    return InstanceOpError(t, "stop instance", stopped.err, VornCMD::kStop);
  }
  vorn::Result<std::vector<hub::InstanceState>> started =
      t.client.Start(&t.xl, t.app, t.range.first, t.range.last);
  if (!started.ok()) {
    return InstanceOpError(t, "start instance", started.err, VornCMD::kStart);
  }
  PrintStatesNow(t, started.value);
  return vorn::Error();
}

}  // namespace

std::unique_ptr<cli::Command> NewRestartCmd(GlobalFlags& globals) {
  return NewInstanceCmd(
      globals, "restart <app>", "Restart one or more instances of an vorn app.",
      "Restart one or more instances of an vorn app, it accepts one instance "
      "of an vorn app by -i/--index flag,\n"
      "    or you can supply range of instances of the vorn app to restart.\n"
      "\n"
      "    If you don't know which instance to restart, please run 'vornadm "
      "state <your vorn app>' to find index of the instance\n"
      "    and its state as well.\n"
      "    ",
      "restart", runRestartCmd);
}

}  // namespace vorn::commands
