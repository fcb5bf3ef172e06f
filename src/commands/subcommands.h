// The one list of subcommands. Each unit defines a factory that builds its
// command record with its flags; the root attaches them in BuildCommandTree.
#pragma once

#include <memory>
#include <span>

#include "cli/command.h"
#include "commands/flags.h"

namespace vornadm {

using SubcommandFactory = std::unique_ptr<cli::Command> (*)(GlobalFlags&);

std::unique_ptr<cli::Command> NewGenCmd(GlobalFlags& globals);

/// Every subcommand of the tool, in no particular order (listings sort).
extern const std::span<const SubcommandFactory> kSubcommands;

}  // namespace vornadm
