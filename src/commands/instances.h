// What the instance commands (start, stop, restart, state, upgrade and, for
// the display, resize) share: the -i/-r instance selection, its resolution
// into a closed range of instance indexes, and the one-line-per-instance
// state display.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "commands/errdef.h"
#include "commands/flags.h"
#include "commands/session.h"
#include "hub/vornhub.h"
#include "log/xlog.h"

namespace vorn::commands {

/// The instance selection of one command line. Parsed by flag parsing before
/// the command body runs and only read afterwards.
struct InstanceSelection {
  int instIndex = 0;      // -i: one instance; 0 means every instance
  std::string instRange;  // -r: "<start>:<end>"; when set, instIndex is unused
};

/// A closed range of instance indexes, both ends included.
struct IndexRange {
  int64_t first = 0;
  int64_t last = 0;
};

/// Defines -i/--index and -r/--range on `cmd`, bound to `sel` (which must
/// outlive the command tree). `verb` completes the help texts: "Index of the
/// vorn app to <verb>, ..." and "Range of instances to <verb>, ...".
void BindInstanceFlags(cli::Command& cmd, InstanceSelection* sel,
                       std::string_view verb);

/// The instances `sel` names for application `vornApp`. A range is taken as
/// given (no bounds beyond start <= end); a positive index is the range of
/// that instance alone. With neither, the hub's Info (through `client`, with
/// `xl`'s request id) gives the instance count and every instance is
/// selected; this is the only case that sends a request.
///
/// Errors: code -3 with an empty request id for a malformed range or a
/// negative index; code -2 with `xl`'s request id when Info fails. On error
/// both indexes are 0.
///
/// An application without instances ends the run without a failure: the
/// error is an ExitError of status 0 whose text, the notice pointing at
/// `vornadm resize`, belongs on standard output.
vorn::Result<IndexRange> processIndexRange(const InstanceSelection& sel,
                                           std::string_view vornApp,
                                           log::xlog::Logger& xl,
                                           const hub::Client& client);

/// Writes one line per record to `out`, in the order given:
/// "instance <index>\tv<version>\t<flavor>\t" then "[error] <error>" or
/// "[state] <state>", then "\t[uptime] <fmtUptime>" for a record without an
/// error whose state is exactly "Running" and whose start time is known.
/// `now` is the clock reading the uptimes are measured against.
void printAppState(std::ostream& out,
                   const std::vector<hub::InstanceState>& states,
                   std::chrono::system_clock::time_point now);

/// The time from `ago` to `now` as "D days, HH:MM:SS" (a day or more) or
/// "HH:MM:SS", with fractions of a second cut off. A start after `now`
/// (clock skew between the hub and this machine) reads "00:00:00".
std::string fmtUptime(std::chrono::system_clock::time_point ago,
                      std::chrono::system_clock::time_point now);

/// What an instance command acts on once its command line is checked: its
/// request logger, the hub client, the application, the selected range, and
/// the command's environment (where it writes, the clock it reads).
struct InstanceTarget {
  log::xlog::Logger xl;
  hub::Client client;
  std::string app;
  IndexRange range;
  const CommandEnv& env;
};

/// The action of one instance command on its target.
using InstanceAction = std::function<vorn::Error(InstanceTarget& target)>;

/// Builds an instance command: the record with its texts, -i/-r bound to a
/// selection of its own (`verb` completes their help texts), and a run
/// function that checks for exactly one application name, connects to the
/// hub, resolves the selection and then runs `act`.
std::unique_ptr<cli::Command> NewInstanceCmd(
    const GlobalFlags& globals, std::string use, std::string short_help,
    std::string long_help, std::string_view verb, InstanceAction act);

/// The code -2 error of a failed instance operation: "Failed to <what> of
/// vorn app '<app>', with error: " and the hub's text translated for `kind`.
vorn::Error InstanceOpError(const InstanceTarget& target,
                            const std::string& what, const vorn::Error& err,
                            VornCMD kind);

/// printAppState of `states` on the target's output, against the time of
/// its clock.
void PrintStatesNow(const InstanceTarget& target,
                    const std::vector<hub::InstanceState>& states);

}  // namespace vorn::commands
