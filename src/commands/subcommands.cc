#include "commands/subcommands.h"

#include <array>

namespace vornadm {
namespace {

constexpr std::array kFactories = {
    &NewApplyCmd,
    &NewChdescCmd,
    &NewChflavorCmd,
    &NewChmodeCmd,
    &NewEnvCmd,
    &NewGenCmd,
    &NewInfoCmd,
    &NewListCmd,
    &NewLogCmd,
    &NewLoginCmd,
    &NewRegCmd,
    &NewResizeCmd,
    &NewRestartCmd,
    &NewStartCmd,
    &NewStateCmd,
    &NewStopCmd,
    &NewUnapplyCmd,
    &NewUnregCmd,
    &NewUpgradeCmd,
};

}  // namespace

const std::span<const SubcommandFactory> kSubcommands(kFactories);

}  // namespace vornadm
