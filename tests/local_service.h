// For tests: runs vorn-local as a child process and waits until it serves.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vorn::harness {

class LocalService {
 public:
  /// Starts `binary` with `args` and reads its standard output until the line
  /// "vorn-local: ready" (or until it ends, or a minute has passed).
  LocalService(const std::string& binary, std::vector<std::string> args);
  /// Stops the service if it still runs.
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  /// Sends SIGTERM and waits for the process.
  void Stop();
  /// Sends SIGTERM and waits at most `bound` for the process to end. True
  /// when it ended by then; otherwise it is killed (SIGKILL, then waited
  /// for) and the result is false. The bound is a safety limit: a service
  /// that ignores the signal would hang a plain Stop.
  bool StopWithin(std::chrono::milliseconds bound);

  /// The service's process id while it runs, else -1.
  pid_t pid() const { return pid_; }

  bool ready() const { return ready_; }
  /// Everything it printed up to the ready line.
  const std::string& printed() const { return printed_; }
  /// The exit status after Stop, -1 when it did not exit normally.
  int exit_status() const { return exit_status_; }
  /// The value printed after "  <label>:" in the demo-account lines, or ""
  /// when not printed.
  std::string Printed(const std::string& label) const;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool ready_ = false;
  int exit_status_ = -1;
  std::string printed_;
};

/// Moves the calling process (and the children it starts from now on) into
/// a network namespace of its own whose loopback interface is up, so that a
/// test may use the fixed ports of `vornadm --local` beside every other test
/// on the machine. As root it needs nothing more; otherwise it first enters
/// a user namespace of its own that maps the caller's ids to themselves,
/// which needs a single-threaded process. Returns "" on success, else why it
/// could not (the process is then left as it was or as isolated as it got).
std::string UsePrivateLoopback();

}  // namespace vorn::harness
