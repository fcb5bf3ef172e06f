#include "commands/subcommands.h"

#include <array>

namespace vornadm {
namespace {

constexpr std::array kFactories = {
    &NewGenCmd,
    &NewLoginCmd,
};

}  // namespace

const std::span<const SubcommandFactory> kSubcommands(kFactories);

}  // namespace vornadm
