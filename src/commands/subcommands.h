// The one list of subcommands. Each unit defines a factory that builds its
// command record with its flags; the root attaches them by name in
// BuildCommandTree, and the tree builds a record only when it is needed.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "cli/command.h"
#include "commands/flags.h"

namespace vorn::commands {

using SubcommandFactory = std::unique_ptr<cli::Command> (*)(GlobalFlags&);

// Each factory is defined in the unit named after its command.
std::unique_ptr<cli::Command> NewApplyCmd(GlobalFlags& globals);
std::unique_ptr<cli::Command> NewBuildCmd(GlobalFlags& globals);
std::unique_ptr<cli::Command> NewBuildlogCmd(GlobalFlags& globals);
std::unique_ptr<cli::Command> NewChdescCmd(GlobalFlags& globals);
std::unique_ptr<cli::Command> NewChflavorCmd(GlobalFlags& globals);
std::unique_ptr<cli::Command> NewChmodeCmd(GlobalFlags& globals);
std::unique_ptr<cli::Command> NewChverCmd(GlobalFlags& globals);
// Hidden: the candidates of shell completion.
std::unique_ptr<cli::Command> NewCompleteCmd(GlobalFlags& globals);
std::unique_ptr<cli::Command> NewEnvCmd(GlobalFlags& globals);
std::unique_ptr<cli::Command> NewGenCmd(GlobalFlags& globals);
std::unique_ptr<cli::Command> NewInfoCmd(GlobalFlags& globals);
std::unique_ptr<cli::Command> NewListCmd(GlobalFlags& globals);
std::unique_ptr<cli::Command> NewLogCmd(GlobalFlags& globals);
std::unique_ptr<cli::Command> NewLoginCmd(GlobalFlags& globals);
std::unique_ptr<cli::Command> NewPushimageCmd(GlobalFlags& globals);
std::unique_ptr<cli::Command> NewRegCmd(GlobalFlags& globals);
std::unique_ptr<cli::Command> NewResizeCmd(GlobalFlags& globals);
std::unique_ptr<cli::Command> NewRestartCmd(GlobalFlags& globals);
std::unique_ptr<cli::Command> NewRmversionCmd(GlobalFlags& globals);
std::unique_ptr<cli::Command> NewStartCmd(GlobalFlags& globals);
std::unique_ptr<cli::Command> NewStateCmd(GlobalFlags& globals);
std::unique_ptr<cli::Command> NewStopCmd(GlobalFlags& globals);
std::unique_ptr<cli::Command> NewUnapplyCmd(GlobalFlags& globals);
std::unique_ptr<cli::Command> NewUnregCmd(GlobalFlags& globals);
std::unique_ptr<cli::Command> NewUpgradeCmd(GlobalFlags& globals);
std::unique_ptr<cli::Command> NewVersionCmd(GlobalFlags& globals);
std::unique_ptr<cli::Command> NewVersionsCmd(GlobalFlags& globals);

/// What is set up for a command before its body runs.
enum class Needs {
  /// Nothing: the body opens what it needs itself (or nothing at all).
  kNothing,
  /// A hub session (OpenSession), opened after the body's checks and
  /// handed to it in CommandEnv::session.
  kHubSession,
};

/// The group of the root's help that lists a command, in the help's order.
enum class HelpGroup { kLogin, kEssential, kOther, kDeprecated };

/// A subcommand: its name (the first word of the `use` its factory sets),
/// the factory, which the tree calls only when it needs the command, what
/// its body needs set up, and where the help lists it.
struct Subcommand {
  std::string_view name;
  SubcommandFactory make;
  Needs needs;
  HelpGroup group;
};

/// Every subcommand of the tool, in no particular order (listings sort).
extern const std::span<const Subcommand> kSubcommands;

/// The row of `name` in kSubcommands, or null for a name it lacks (the
/// automatic help command).
const Subcommand* FindSubcommand(std::string_view name);

}  // namespace vorn::commands
