// Line input from the run's standard input and the terminal password
// reader.
//
// Both take input byte by byte from the stream, and the entry point binds
// that stream to descriptor 0 without a buffer, so that several prompts of
// one run (and other readers of the same descriptor) never lose input.
#pragma once

#include <istream>
#include <string>

#include "base/error.h"
#include "cli/run_context.h"

namespace vorn::commands {

/// Reads up to and including the next line break from `in`. Fails with
/// "EOF" when input ends before a line break (the partial line comes with
/// the error).
vorn::Result<std::string> ReadInputLine(std::istream& in);

/// Reads one line of `ctx.in` without echo when it is a terminal (the
/// terminal is descriptor 0; a line break goes to `ctx.out` once the line is
/// complete) and returns it without its end.
/// An interrupt key, an over-long line or the end of input fails. When
/// standard input is not a terminal the line is read as it is, so that
/// scripts can pipe a password in; there a last line without a line break
/// counts too.
vorn::Result<std::string> ReadPassword(const cli::RunContext& ctx);

/// `s` without leading and trailing white space.
std::string TrimSpace(const std::string& s);

}  // namespace vorn::commands
