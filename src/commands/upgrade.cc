// `vornadm upgrade`: asks the hub to upgrade the selected instances of one
// application; they run the new version only after a restart.
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "commands/instances.h"
#include "commands/output.h"
#include "commands/session.h"
#include "commands/subcommands.h"

namespace vorn::commands {
namespace {

// The hub picks the version to upgrade to when asked for version 0.
constexpr int64_t kHubChosenVersion = 0;

vorn::Error runUpgradeCmd(InstanceTarget& t) {
  vorn::Result<std::vector<hub::InstanceState>> states = t.client.Upgrade(
      &t.xl, t.app, t.range.first, t.range.last, kHubChosenVersion);
  if (!states.ok()) {
    return InstanceOpError(t, "upgrade instance", states.err,
                           VornCMD::kUpgrade);
  }
  PrintStatesNow(t, states.value);
  // Advice, not a record: beside the document in JSON mode.
  (WantsJson(t.env.ctx) ? t.env.ctx.err : t.env.out())
      << "Please restart your instance(s) to enable the upgraded "
         "version.\n";
  return vorn::Error();
}

}  // namespace

std::unique_ptr<cli::Command> NewUpgradeCmd(GlobalFlags& globals) {
  return NewInstanceCmd(
      globals, "upgrade <app>", "Upgrade one or more instances of an vorn app.",
      "Upgrade one or more instances of an vorn app, it accepts one instance "
      "of an vorn app by -i/--index flag,\n"
      "    or you can supply range of instances of the vorn app to upgrade.\n"
      "\n"
      "    If you don't know which instance to upgrade, please run 'vornadm "
      "state <your vorn app>' to find index of the instance\n"
      "    and its state as well.\n"
      "    ",
      "upgrade", runUpgradeCmd);
}

}  // namespace vorn::commands
