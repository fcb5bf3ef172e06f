#include "commands/subcommands.h"

#include <array>

namespace vorn::commands {
namespace {

constexpr std::array kFactories = {
    &NewApplyCmd,    &NewBuildCmd,   &NewBuildlogCmd,  &NewChdescCmd,
    &NewChflavorCmd, &NewChmodeCmd,  &NewChverCmd,     &NewCompleteCmd,
    &NewEnvCmd,      &NewGenCmd,     &NewInfoCmd,      &NewListCmd,
    &NewLogCmd,      &NewLoginCmd,   &NewPushimageCmd, &NewRegCmd,
    &NewResizeCmd,   &NewRestartCmd, &NewRmversionCmd, &NewStartCmd,
    &NewStateCmd,    &NewStopCmd,    &NewUnapplyCmd,   &NewUnregCmd,
    &NewUpgradeCmd,  &NewVersionCmd, &NewVersionsCmd,
};

}  // namespace

const std::span<const SubcommandFactory> kSubcommands(kFactories);

}  // namespace vorn::commands
