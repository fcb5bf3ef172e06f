// The run log's writer: what instances print and what happens to them
// reaches the store in batches, stamped with the services' clock, and each
// instance's share stays under a size bound (its oldest lines go first).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "local/state/context.h"

namespace vorn::local {

class RunLogWriter {
 public:
  /// `keep_bytes`: what one instance's lines may add up to in the store.
  RunLogWriter(Context& ctx, int64_t keep_bytes);
  /// Writes what is still buffered.
  ~RunLogWriter();
  RunLogWriter(const RunLogWriter&) = delete;
  RunLogWriter& operator=(const RunLogWriter&) = delete;

  /// Queues one line of instance `idx` of `app` (0: of the app itself),
  /// stamped now. Thread safe; never blocks on the store.
  void Append(std::string_view app, int64_t idx, std::string_view line);
  /// Writes everything queued so far before it returns.
  void Flush();
  /// Ends the writer's thread after a last flush.
  void Stop();

 private:
  void Run();
  void WriteBatch(std::unique_lock<std::mutex>& lock);

  Context& ctx_;
  const int64_t keep_bytes_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable flushed_;
  std::vector<RunLogEntry> pending_;
  // Instances that got lines since their share was last trimmed.
  std::set<std::pair<std::string, int64_t>> grown_;
  uint64_t queued_ = 0;
  uint64_t written_ = 0;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point last_prune_{};
  std::thread thread_;
};

}  // namespace vorn::local
