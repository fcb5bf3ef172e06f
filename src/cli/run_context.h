// What one run of a command may touch of the world outside it: where it
// writes, what it reads, the environment variables it sees, the clock it
// reads and waits on, the time zone it shows times in and the folder its
// relative paths start from. The entry point binds it to the process; tests
// bind it to string streams, a table of variables, a fake clock, zone rules
// and a folder of their own, so that a command runs in-process exactly as
// it would in its own process, and runs in one process may overlap.
#pragma once

#include <istream>
#include <ostream>

#include "base/clock.h"
#include "base/environ.h"
#include "base/local_time.h"
#include "base/working_folder.h"

namespace vorn::http {
class RunServices;
}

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
  /// The zone every local date and time of the run is shown in.
  const vorn::TimeZone& zone;
  /// Where the run's relative paths (a source folder, a hosts file, the
  /// manual pages it writes) start from.
  const vorn::WorkingFolder& folder;
  /// What the run's requests go through (http/run_services.h), made from
  /// `env` and `err` by the entry point for the length of the run; null
  /// until then.
  vorn::http::RunServices* services =
      nullptr;  /// Whether `out` is a terminal, so that text others wrote
                /// (logs) can be
  /// kept from driving it.
  bool out_is_terminal = false;
};

}  // namespace vorn::cli
