// Line input from standard input and the terminal password reader.
//
// Both read standard input byte by byte, so that several prompts of one run
// (and other readers of the same descriptor) never lose input to a buffer.
#pragma once

#include <string>

#include "base/error.h"

namespace vornadm {

/// Reads up to and including the next line break from standard input.
/// Fails with "EOF" when input ends before a line break.
vorn::Result<std::string> ReadInputLine();

/// Reads one line without echo when standard input is a terminal (writing a
/// line break once the line is complete) and returns it without its end.
/// An interrupt key, an over-long line or the end of input fails. When
/// standard input is not a terminal the line is read as it is, so that
/// scripts can pipe a password in; there a last line without a line break
/// counts too.
vorn::Result<std::string> ReadPassword();

/// `s` without leading and trailing white space.
std::string TrimSpace(const std::string& s);

}  // namespace vornadm
