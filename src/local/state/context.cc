/*
 * Reads the system clock plus one shared atomic offset, and writes store errors to standard error.
 */
#include "local/state/context.h"

#include <unistd.h>

#include <chrono>

namespace vorn::local {

int64_t Clock::Seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         offset_seconds_.load();
}

int64_t Clock::Nanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         offset_seconds_.load() * 1000000000;
}

int64_t Clock::Advance(int64_t seconds) {
  // fetch_add returns the offset from before the addition, so `seconds` is added again to report
  // the new one: from 60, Advance(-10) returns 50.
  return offset_seconds_.fetch_add(seconds) + seconds;
}

void LogStoreError(const vorn::Error& err) {
  // One write, so that lines of handler threads do not interleave.
  const std::string line = "vorn-local: store: " + err.Text() + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace vorn::local
