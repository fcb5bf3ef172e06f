// A small command-line framework: a tree of commands with POSIX-style flags,
// automatic -h/--help and a hidden `help [command]` subcommand, and help and
// usage texts produced by replaceable functions.
//
// The framework never prints errors or usage after a failure: every error of
// flag parsing, of command lookup or of a run function is returned from
// Execute to the caller, which decides how to show it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cli/run_context.h"

namespace vorn::cli {

/// A command line the tool could not take: an unknown command or flag, a
/// flag value that does not parse, or (from the command layer) a wrong or
/// missing argument. It is shown as any error is; only its kind tells it
/// apart, for a caller that reports failures by kind.
class UsageError : public vorn::ErrorDetail {
 public:
  explicit UsageError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

enum class FlagType { kBool, kString, kInt };

/// One flag bound to a variable owned by the caller. The variable must
/// outlive the command tree; it holds the default until the flag is parsed.
struct Flag {
  std::string name;    // long name, without the leading "--"
  char shorthand = 0;  // 0 when the flag has no short form
  FlagType type = FlagType::kBool;
  std::string usage;          // help text
  std::string default_value;  // as text: "false", "", "0" are the zero values
  bool changed = false;       // set while parsing when the flag was given
  /// Every text the flag was given while parsing, in order; the variable
  /// holds the last. A command that takes one value can say which it
  /// dropped.
  std::vector<std::string> given;

  bool* bool_var = nullptr;
  std::string* string_var = nullptr;
  int* int_var = nullptr;

  /// Parses `text` into the bound variable and marks the flag changed; an
  /// error names the problem ("not a decimal integer") and leaves both as
  /// they were. Booleans take 1, t, T, true, TRUE, True and their opposites;
  /// integers are decimal with an optional sign.
  vorn::Error Set(const std::string& text);
  /// The type word shown in listings: "string", "int" or "" for booleans.
  std::string TypeWord() const;
  /// True when the default differs from the type's zero value.
  bool HasNonZeroDefault() const;
};

/// An ordered set of flags with unique long names and shorthands. Defining
/// a flag stores the default in its variable. A definition whose long name
/// is already taken is ignored, and a shorthand already taken is dropped
/// (the flag keeps only its long name); a null variable is ignored too.
class FlagSet {
 public:
  void Bool(bool* var, std::string name, char shorthand, bool def,
            std::string usage);
  void String(std::string* var, std::string name, char shorthand,
              std::string def, std::string usage);
  void Int(int* var, std::string name, char shorthand, int def,
           std::string usage);

  Flag* Lookup(const std::string& name);
  const Flag* Lookup(const std::string& name) const;
  Flag* LookupShorthand(char c);
  const Flag* LookupShorthand(char c) const;
  bool empty() const { return flags_.empty(); }

  /// Flags sorted by long name.
  std::vector<const Flag*> Sorted() const;

  /// The listing used in help texts: one line per flag, sorted by long
  /// name, each ending in a line break.
  std::string Usages() const;

 private:
  std::vector<std::unique_ptr<Flag>> flags_;
};

/// Formats the listing of `flags` (already sorted) in the help layout.
std::string FormatFlagUsages(const std::vector<const Flag*>& flags);

class Command;
/// A command body: the command that runs, the context of the run (the only
/// streams, environment and clock it may use) and the positional arguments.
using RunFunc = std::function<vorn::Error(
    Command& cmd, RunContext& ctx, const std::vector<std::string>& args)>;
using TextFunc = std::function<std::string(const Command& cmd)>;

/// A section of the usage text listing some of a command's subcommands.
struct CommandGroup {
  std::string heading;  // "Essential Commands:"
  std::function<bool(const Command& sub)> includes;
};

class Command {
 public:
  Command(std::string use, std::string short_help, std::string long_help = "");
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Texts and behaviour, set by whoever builds the command.
  std::string use;         // "list" or "info <app> [<app> ...]"
  std::string short_help;  // one line
  std::string long_help;   // may be empty
  RunFunc run;             // empty: the command is not runnable
  /// A hidden command runs when named but is never listed: not in usage
  /// texts, suggestions or manual pages (a machine interface, like the
  /// candidates of shell completion).
  bool hidden = false;

  /// Flags of this command only.
  FlagSet& LocalFlags() { return local_flags_; }
  /// Flags of this command that every descendant accepts too.
  FlagSet& PersistentFlags() { return persistent_flags_; }

  /// Adds a child; the tree owns it. Returns the child.
  Command* AddCommand(std::unique_ptr<Command> child);
  /// Adds a child named `name` (the first word of its `use`) that `make`
  /// builds when the tree first needs more than its name: when a command
  /// line or a help topic names it, or when a listing (help and usage texts,
  /// suggestions, completion, manual pages) shows it. A command line that
  /// names none of them builds none. `make` runs at most once; the child's
  /// flags store their defaults in their variables only then.
  void AddCommand(std::string name,
                  std::function<std::unique_ptr<Command>()> make);

  /// Replaces the functions that render help and usage texts for this command
  /// and, unless they set their own, for all its descendants.
  void SetHelpFunc(TextFunc f) { help_func_ = std::move(f); }
  void SetUsageFunc(TextFunc f) { usage_func_ = std::move(f); }
  /// The sections in which the default usage text lists subcommands; a
  /// heading is written even when no subcommand belongs to it. Without
  /// groups, one section "Available Commands:" lists them all.
  void SetGroups(std::vector<CommandGroup> groups) {
    groups_ = std::move(groups);
  }
  const std::vector<CommandGroup>& Groups() const { return groups_; }

  // Structure.
  std::string Name() const;         // first word of `use`
  std::string CommandPath() const;  // "vornadm list"
  std::string UseLine() const;      // parent's path, a blank, `use`
  Command* Parent() const { return parent_; }
  /// Children sorted by name, the automatic help command included.
  std::vector<Command*> Commands() const;
  bool Runnable() const { return static_cast<bool>(run); }
  bool HasSubCommands() const { return !children_.empty(); }
  /// Available: runnable, not hidden and not the automatic help command.
  bool IsAvailable() const;
  bool HasAvailableSubCommands() const;
  bool IsHelpCommand() const { return is_help_command_; }

  // Flags as help texts see them.
  /// This command's own flags: local ones, its persistent ones and -h/--help.
  std::vector<const Flag*> OwnFlags() const;
  /// Persistent flags of the ancestors.
  std::vector<const Flag*> InheritedFlags() const;
  bool HasFlags() const { return !OwnFlags().empty(); }

  // Texts, rendered by the (inherited) functions.
  std::string HelpText() const;
  std::string UsageText() const;

  /// Parses `args` (the process arguments after the program name), finds the
  /// command they name, and runs it with `ctx`. Help requests write the help
  /// text to `ctx.out` and succeed; so does a command that cannot run. Must
  /// be called on the root. The first Execute adds the automatic `help`
  /// subcommand to a root that has subcommands. Flag variables keep what a
  /// previous Execute parsed into them. `ctx` is borrowed for the call only.
  vorn::Error Execute(const std::vector<std::string>& args, RunContext& ctx);

  /// The output stream of the running Execute of this command's tree (where
  /// run functions print), or std::cout outside Execute.
  std::ostream& Out() const;

 private:
  // The result of resolving the command words of a command line.
  struct Lookup {
    Command* cmd = nullptr;
    std::vector<std::string> rest;  // the words without the command names
    bool unknown = false;           // `word` names no subcommand of the root
    std::string word;
  };

  const TextFunc* EffectiveHelpFunc() const;
  const TextFunc* EffectiveUsageFunc() const;
  void EnsureHelpFlagAndCommand();
  /// The automatic -h/--help, refreshed from the current `use` and flags;
  /// nullptr when the command defines its own "help" flag.
  const Flag* HelpFlag() const;
  /// Flags accepted on this command's command line, own ones first.
  Flag* FindFlag(const std::string& name);
  Flag* FindShorthand(char c);
  Command* FindChild(const std::string& name) const;
  /// Whether flag word `word` takes the word after it as its value; used
  /// while looking for command names, before the command is known.
  bool ConsumesNext(const std::string& word, const std::string* next);
  Lookup Find(const std::vector<std::string>& words);
  vorn::Error ParseFlags(const std::vector<std::string>& words,
                         std::vector<std::string>* positional);

  // A child, built or still only a name and the function that builds it.
  struct Child {
    std::string name;
    std::function<std::unique_ptr<Command>()> make;
    std::unique_ptr<Command> cmd;
  };
  /// The command of `child`, built now when it is not yet.
  Command* Built(Child& child) const;

  Command* parent_ = nullptr;
  // Mutable: building a child on first need changes no observable state.
  mutable std::vector<Child> children_;
  FlagSet local_flags_;
  FlagSet persistent_flags_;
  TextFunc help_func_;
  TextFunc usage_func_;
  std::vector<CommandGroup> groups_;
  bool help_flag_ = false;  // storage of the automatic -h/--help
  // Its record; mutable because its texts follow `use`, which may change.
  mutable Flag help_entry_;
  bool is_help_command_ = false;
  RunContext* ctx_ = nullptr;  // set on the root during Execute
};

/// The default help text: Long (or Short) trimmed, two line breaks, and the
/// usage text.
std::string DefaultHelpText(const Command& cmd);
/// The default usage text, with the command's group sections.
std::string DefaultUsageText(const Command& cmd);

/// Suggestions for a mistyped command name: names within edit distance 2 of
/// `typed` or starting with it, letter case ignored, in name order.
std::vector<std::string> SuggestionsFor(const Command& parent,
                                        const std::string& typed);

}  // namespace vorn::cli
