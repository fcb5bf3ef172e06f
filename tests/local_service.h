// For tests: runs vorn-local as a child process and waits until it serves.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace harness {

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

}  // namespace harness
