#include "commands/subcommands.h"

#include <array>

namespace vorn::commands {
namespace {

constexpr std::array kTable = {
    Subcommand{"apply", &NewApplyCmd},
    Subcommand{"build", &NewBuildCmd},
    Subcommand{"buildlog", &NewBuildlogCmd},
    Subcommand{"chdesc", &NewChdescCmd},
    Subcommand{"chflavor", &NewChflavorCmd},
    Subcommand{"chmode", &NewChmodeCmd},
    Subcommand{"chver", &NewChverCmd},
    Subcommand{"__complete", &NewCompleteCmd},
    Subcommand{"env", &NewEnvCmd},
    Subcommand{"gen", &NewGenCmd},
    Subcommand{"info", &NewInfoCmd},
    Subcommand{"list", &NewListCmd},
    Subcommand{"log", &NewLogCmd},
    Subcommand{"login", &NewLoginCmd},
    Subcommand{"pushimage", &NewPushimageCmd},
    Subcommand{"reg", &NewRegCmd},
    Subcommand{"resize", &NewResizeCmd},
    Subcommand{"restart", &NewRestartCmd},
    Subcommand{"rmversion", &NewRmversionCmd},
    Subcommand{"start", &NewStartCmd},
    Subcommand{"state", &NewStateCmd},
    Subcommand{"stop", &NewStopCmd},
    Subcommand{"unapply", &NewUnapplyCmd},
    Subcommand{"unreg", &NewUnregCmd},
    Subcommand{"upgrade", &NewUpgradeCmd},
    Subcommand{"version", &NewVersionCmd},
    Subcommand{"versions", &NewVersionsCmd},
};

}  // namespace

const std::span<const Subcommand> kSubcommands(kTable);

}  // namespace vorn::commands
