// Pieces of the application commands (list, info, reg, unreg, apply,
// unapply) that more than one of their units uses, or that a unit test
// checks on its own.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "commands/flags.h"
#include "commands/session.h"
#include "hub/vornhub.h"

namespace vorn::commands {

/// A creation time in nanoseconds since the Unix epoch, to the whole second
/// (the remainder is dropped), in the local time zone (TZ honoured) as
/// "2006-01-02 15:04:05 -0700 MST".
std::string FmtCreateTime(int64_t unix_nanos);

/// The name of an access mode: PUBLIC, PROTECTED, PRIVATE, or UNKNOWN for
/// any other value.
const char* AclModeName(int64_t mode);

/// Writes the detail block of `info` (labelled lines, the environment, the
/// access list and a closing empty line) to `out`.
void printAppInfo(std::ostream& out, const hub::VornInfo& info);

/// How the success line of an unregistration names the application.
enum class UnregisterLine {
  kBareName,    // reg -u: "Unregister vorn app a succeed."
  kQuotedName,  // unreg:  "Unregister vorn app 'a' succeed."
};

/// Deletes the applications `names` in order, printing progress and result
/// lines on standard output; stops at the first failure with its code -2
/// error. Code -3 when `names` is empty, before anything is sent.
vorn::Error runUnregisterCmd(const CommandEnv& env,
                             const std::vector<std::string>& names,
                             UnregisterLine line);

/// Gives up access to the applications `names` in order, printing progress
/// and result lines on standard output; stops at the first failure with its
/// code -2 error. Code -3 when `names` is empty, before anything is sent.
vorn::Error runUnapplyCmd(const CommandEnv& env,
                          const std::vector<std::string>& names);

}  // namespace vorn::commands
