// `vornadm state`: shows the states of the selected instances of one
// application; changes nothing.
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "commands/instances.h"
#include "commands/subcommands.h"

namespace vorn::commands {
namespace {

// Works on the same InstanceTarget as the start and stop bodies, but the one request it makes is
// State, and its reply is what gets printed.
vorn::Error runStateCmd(InstanceTarget& t) {
  vorn::Result<std::vector<hub::InstanceState>> states =
      t.client.State(&t.xl, t.app, t.range.first, t.range.last);
  if (!states.ok()) {
    // The phrase names the action in the error, while kState tells InstanceOpError which command
    // failed.
    return InstanceOpError(t, "inspect instances' state", states.err,
                           VornCMD::kState);
  }
  PrintStatesNow(t, states.value);
  return vorn::Error();
}

}  // namespace

// The command answers to "state", the first word of its usage line. The later argument "inspect"
// is a separate word, so changing it does not rename the command.
std::unique_ptr<cli::Command> NewStateCmd(GlobalFlags& globals) {
  return NewInstanceCmd(
      globals, "state <app>",
      "Inspect one or more instances' state of an vorn app.",
      "Inspect one or more instances' state of an vorn app, it accepts one "
      "instance of an vorn app by -i/--index flag,\n"
      "    or you can supply the range of instances of the vorn app.\n"
      "\n"
      "    If you don't know index of the instance you want to inspect, please "
      "run 'vornadm state <your vorn app>' to find index of the instance\n"
      "    and its state as well.\n"
      "    ",
      "inspect", runStateCmd);
}

}  // namespace vorn::commands
