// Black-box harness: runs the built vornadm binary in a fresh temporary HOME
// with a chosen environment, arguments and standard input, and captures what
// it writes and how it ends.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"

namespace vorn::harness {

/// A temporary folder, removed with everything in it on destruction.
using TempDir = vorn::testing::TempDir;

struct Invocation {
  std::vector<std::string> args;  // after the program name
  std::string stdin_text;         // written, then standard input is closed
  /// When not -1, standard input is this descriptor instead (a terminal of
  /// the test's own) and stdin_text is not used; the caller keeps it.
  int stdin_fd = -1;
  /// When set, standard output is this file (opened for writing, such as
  /// /dev/full) instead of a pipe the run reads.
  std::string stdout_file;
  /// Standard output closed: the program starts without descriptor 1.
  bool stdout_closed = false;
  /// Standard output is a pipe that no one reads: its reading end is
  /// closed before the program starts, so every write to it fails (EPIPE,
  /// or SIGPIPE where the program does not ignore it).
  bool stdout_unread = false;
  /// 1 or 2: that descriptor is a pseudo-terminal in raw mode (so that the
  /// bytes arrive as written) instead of a pipe; what reaches it is read
  /// into RunResult.out or .err all the same.
  int terminal_fd = -1;
  std::map<std::string, std::string> env;  // added to the base environment
  std::string home;    // HOME; empty: a fresh temporary folder
  std::string cwd;     // working folder; empty: HOME
  std::string binary;  // empty: $VORNADM_BIN
  std::chrono::seconds timeout{30};
};

struct RunResult {
  std::string out;
  std::string err;
  int exit_code = -1;   // -1 when the process did not exit normally
  int term_signal = 0;  // the signal that ended it, if any
  bool timed_out = false;
};

/// The environment every run starts from, in its own process or in-process:
/// PATH, HOME = `home`, LANG=C and TZ=UTC, so that nothing of the caller's
/// proxies or credentials leaks in.
std::map<std::string, std::string> BaseEnvironment(const std::string& home);

/// The binary under test: $VORNADM_BIN.
std::string BinaryPath();

/// Runs the binary. The base environment holds only PATH, HOME, LANG=C and
/// TZ=UTC, so nothing of the caller's proxies or credentials leaks in;
/// `invocation.env` adds to or replaces those.
RunResult Run(const Invocation& invocation);

/// Run, calling `started` with the child's process id once it runs (on the
/// calling thread, before any output is read), so that a test can signal
/// it while it works; Run waits for it as usual.
RunResult RunStarted(const Invocation& invocation,
                     const std::function<void(int pid)>& started);

/// Shorthand: runs with `args` in a fresh HOME.
RunResult RunArgs(std::vector<std::string> args);

/// Matches the standard logger's line prefix "YYYY/MM/DD HH:MM:SS ".
bool HasDateTimePrefix(const std::string& line);

/// `args` joined by blanks, to name a run of a table in a test's trace.
std::string CommandLine(const std::vector<std::string>& args);

}  // namespace vorn::harness
