// What one run of a command may touch of the world outside it: where it
// writes, what it reads, the environment variables it sees and the clock it
// reads and waits on. The entry point binds it to the process; tests bind it
// to string streams, a table of variables and a fake clock, so that a
// command runs in-process exactly as it would in its own process.
#pragma once

#include <istream>
#include <ostream>

#include "base/clock.h"
#include "base/environ.h"

namespace vorn::cli {

/// Borrowed references only: everything must outlive the run.
struct RunContext {
  std::ostream& out;  // standard output
  std::ostream& err;  // standard error
  std::istream& in;   // standard input
  /// Whether `in` is a terminal, so that prompts can turn echo off.
  bool in_is_terminal = false;
  const vorn::Environ& env;
  vorn::Clock& clock;
  /// Whether `err` is a terminal, so that progress can be drawn in place.
  bool err_is_terminal = false;
};

}  // namespace vorn::cli
