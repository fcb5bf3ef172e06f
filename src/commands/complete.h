// The candidates of shell completion, read from the command tree that the
// help texts come from, so that a new command or flag completes without any
// change to the shell scripts under share/completion.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/run_context.h"
#include "commands/flags.h"

namespace vorn::commands {

/// One candidate: the word to insert and a one-line description, which is
/// empty for application names.
struct CompletionCandidate {
  std::string word;
  std::string description;

  bool operator==(const CompletionCandidate&) const = default;
};

/// What completion offers for the word under the cursor.
struct Completion {
  std::vector<CompletionCandidate> candidates;
  /// Whether the shell may offer file names in their place when there are
  /// none: not where an <app> goes, which only the hub's names fit.
  bool files_fit = true;
};

/// The line of `vornadm __complete` that tells the shell scripts to offer
/// no file names either; with no word before its tab, it is never a
/// candidate.
inline constexpr char kNoFilesLine[] = "\tnofiles\n";

/// The names of the applications of the current credential, for the hosts
/// that `globals` choose; empty on any failure.
using AppNameSource =
    std::function<std::vector<std::string>(const GlobalFlags& globals)>;

/// The candidates for the last of `words` (the word under the cursor, which
/// may be empty), given the words before it. `words` is the command line
/// after the program name, as the shell split it. Offers the subcommands that
/// the root's help lists (never `help` or a hidden one) where a command name
/// goes, the flags the named command accepts for a word starting with "-",
/// and application names from `apps` where the use line has an <app>; `apps`
/// is called only then, with the --local and --config given on the line.
/// Only candidates that start with the word under the cursor are returned;
/// none after a flag that waits for its value (the shells then offer files).
/// Where an <app> goes, files never fit, also when there are no names (no
/// hub that answers, no credential, no name with that start).
Completion CompletionCandidates(const cli::Command& root,
                                const std::vector<std::string>& words,
                                const AppNameSource& apps);

/// The application names the hub lists for the current credential, asked
/// as `list` asks, under a run deadline of `patience` (set on the run's
/// services, ctx.services, or on services of its own when there are none).
/// Empty when the hub does not answer within `patience`, on any error, and
/// when no credential is stored. A name holding
/// a control character is left out, as no shell could offer it.
std::vector<std::string> AppNamesFromHub(const GlobalFlags& globals,
                                         cli::RunContext& ctx,
                                         std::chrono::milliseconds patience);

}  // namespace vorn::commands
