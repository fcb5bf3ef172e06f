// The processes vorn-local's instances run as, kept under the data folder
// (one file per process: its pid and its start time), so that the
// vorn-local that starts after one that was killed finds the instances it
// left and ends them before it starts any: no instance runs twice. A pid
// alone could name an unrelated process after the number was reused; with
// the start time (field 22 of /proc/PID/stat) it names one process only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::local {

/// The start time of process `pid` in clock ticks after boot (field 22 of
/// /proc/PID/stat); nullopt when there is no such process.
std::optional<uint64_t> ProcessStartTime(pid_t pid);

class InstanceRecords {
 public:
  /// Keeps its files in `dir` (made when missing).
  explicit InstanceRecords(std::string dir);

  /// Records process `pid`, the leader of an instance's process group.
  void Add(pid_t pid);
  /// Forgets it, once it has ended.
  void Drop(pid_t pid);
  /// Ends every recorded process that still runs with its recorded start
  /// time, with its whole process group (SIGKILL), waits a moment for them
  /// to go, and forgets every record. Gives the pids it ended.
  std::vector<pid_t> EndLeftovers();

 private:
  std::string PathOf(pid_t pid) const;
  const std::string dir_;
};

}  // namespace vorn::local
