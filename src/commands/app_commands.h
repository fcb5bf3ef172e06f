// Pieces of the application commands (list, info, reg, unreg, apply,
// unapply) that more than one of their units uses, or that a unit test
// checks on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/local_time.h"
#include "commands/errdef.h"
#include "commands/flags.h"
#include "commands/session.h"
#include "hub/vornhub.h"

namespace vorn::commands {

/// A creation time in nanoseconds since the Unix epoch, to the whole second
/// (the remainder is dropped), in `zone` as
/// "2006-01-02 15:04:05 -0700 MST".
std::string FmtCreateTime(int64_t unix_nanos, const vorn::TimeZone& zone);

/// The name of an access mode: PUBLIC, PROTECTED, PRIVATE, or UNKNOWN for
/// any other value.
const char* AclModeName(int64_t mode);

/// The name of an application's access method as info shows it: "vapp",
/// "url", or "UNKNOWN" for a number the tool does not know.
const char* AccessMethodName(unsigned method);

/// Writes the detail block of `info` (labelled lines, the environment, the
/// access list and a closing empty line) to `out`, times in `zone`.
void printAppInfo(std::ostream& out, const hub::VornInfo& info,
                  const vorn::TimeZone& zone);

/// One application's turn in a command that walks several in order (reg,
/// unreg, apply, unapply, info). Every part may be left empty.
struct AppTurn {
  /// Printed before the call as `announce`, the shown name and "...".
  std::string_view announce;
  /// The hub call for one name; its error is the hub's, untranslated.
  std::function<vorn::Error(const std::string& name)> call;
  /// Printed once the call has returned, whether it failed or not.
  std::function<void(std::ostream& out, const std::string& name)> after_call;
  /// The prefix of the code -2 error of a failed call: `failure`, and with
  /// `failure_names_app` the name and ": " after it.
  std::string_view failure;
  bool failure_names_app = false;
  /// The kind the hub's text is translated for.
  VornCMD kind{};
  /// After a call that succeeded: the line `done_head`, the shown name,
  /// `done_tail`, when `done_head` is set; then `done`.
  std::string_view done_head;
  std::string_view done_tail;
  std::function<void(std::ostream& out, const std::string& name)> done;
};

/// The turn of a command whose call is one hub operation on the name with
/// the run's hub session (`session` is borrowed by the turn), and whose
/// result is one line.
AppTurn HubCallTurn(Session& session,
                    vorn::Error (hub::Client::*op)(rpc::Logger*,
                                                   std::string_view) const,
                    std::string_view announce, std::string_view failure,
                    VornCMD kind, std::string_view done_head,
                    std::string_view done_tail);

/// Takes `turn` for each of `names` in order with the request logger of the
/// run's hub session, writing its lines to `out`, and stops at the first
/// failed call with its code -2 error (the id of the session's logger).
vorn::Error ForEachApp(const CommandEnv& env,
                       const std::vector<std::string>& names,
                       const AppTurn& turn, std::ostream& out);

/// ForEachApp for a command whose lines are its whole answer (apply,
/// unapply): they go to standard output in JSON mode too, but there only
/// once every call has succeeded, since a failure leaves standard output
/// empty in that mode.
vorn::Error ForEachAppReporting(const CommandEnv& env,
                                const std::vector<std::string>& names,
                                const AppTurn& turn);

/// How the success line of an unregistration names the application.
enum class UnregisterLine {
  kBareName,    // reg -u: "Unregister vorn app a succeed."
  kQuotedName,  // unreg:  "Unregister vorn app 'a' succeed."
};

/// Deletes the applications `names` in order with the run's hub session,
/// printing progress and result lines on standard output; stops at the
/// first failure with its code -2 error.
vorn::Error runUnregisterCmd(const CommandEnv& env,
                             const std::vector<std::string>& names,
                             UnregisterLine line);

/// Gives up access to the applications `names` in order with the run's hub
/// session, printing progress and result lines on standard output; stops at
/// the first failure with its code -2 error.
vorn::Error runUnapplyCmd(const CommandEnv& env,
                          const std::vector<std::string>& names);

}  // namespace vorn::commands
