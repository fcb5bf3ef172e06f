// The root command `vornadm`, its flags, help groups and run function.
#pragma once

#include <memory>
#include <ostream>

#include "cli/command.h"
#include "commands/flags.h"
#include "settings/version.h"

namespace vorn::commands {

inline constexpr const char kToolVersion[] = VORNADM_VERSION;

/// Writes the version line to `out`.
void printVersion(std::ostream& out);

/// Builds the root command with its templates and flags. The flag records
/// receive the parsed values and must outlive the tree.
std::unique_ptr<cli::Command> NewRootCmd(GlobalFlags& globals,
                                         RootFlags& root_flags);

/// The whole tree: the root with every subcommand of kSubcommands attached
/// by name, each built when the tree first needs it (see
/// cli::Command::AddCommand) with its run function wrapped by wrapError.
std::unique_ptr<cli::Command> BuildCommandTree(GlobalFlags& globals,
                                               RootFlags& root_flags);

}  // namespace vorn::commands
