// The run log's writer: what instances print and what happens to them
// reaches the store in batches, stamped with the services' clock, and each
// instance's share stays under a size bound (its oldest lines go first).
//
// Memory is bounded on the way from an instance's pipes to the store: what
// waits for the store adds up to at most a fixed number of bytes. An app
// that writes faster than the store takes its lines waits in AppendPaced,
// so that the runtime's reader stops reading its pipe and the app itself is
// slowed to the store's pace; vorn-local's own lines (Append) never wait and
// are never dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "local/state/context.h"

namespace vorn::local {

struct RunLogLimits {
  /// What one instance's lines may add up to in the store.
  int64_t keep_bytes = 4 << 20;
  /// What the lines waiting for the store may take in memory, with their
  /// bookkeeping.
  size_t queue_bytes = 16 << 20;
  /// The most lines one transaction inserts, so that another writer of the
  /// store (the hub) waits milliseconds, not seconds.
  size_t rows_per_transaction = 2000;
};

class RunLogWriter {
 public:
  RunLogWriter(Context& ctx, RunLogLimits limits);
  /// Writes what is still buffered.
  ~RunLogWriter();
  RunLogWriter(const RunLogWriter&) = delete;
  RunLogWriter& operator=(const RunLogWriter&) = delete;

  /// Queues one of vorn-local's own lines about instance `idx` of `app`
  /// (0: about the app itself), stamped now. Thread safe; never blocks on
  /// the store, whatever the queue holds.
  void Append(std::string_view app, int64_t idx, std::string_view line);
  /// Queues one line an instance printed, waiting while the queue is at
  /// its bound, until `give_up` is set: then the line is dropped instead
  /// when there is no room (the instance is being stopped, and its reader
  /// must not be held). Call WakePaced after setting a `give_up`.
  void AppendPaced(std::string_view app, int64_t idx, std::string_view line,
                   const std::atomic<bool>& give_up);
  /// Lets every AppendPaced that waits look at its `give_up` again.
  void WakePaced();
  /// Writes everything queued so far before it returns.
  void Flush();
  /// Ends the writer's thread after a last flush.
  void Stop();

 private:
  using Key = std::pair<std::string, int64_t>;
  void Run();
  void WriteBatch(std::unique_lock<std::mutex>& lock);
  void Push(RunLogEntry entry, size_t cost);

  Context& ctx_;
  const RunLogLimits limits_;
  std::mutex mu_;  // guards what follows; held for no store call
  std::condition_variable cv_;
  std::condition_variable flushed_;
  std::condition_variable room_;  // queued_bytes_ went down, or give up
  std::vector<RunLogEntry> pending_;
  // The bytes of pending_ and of the batch being written.
  size_t queued_bytes_ = 0;
  uint64_t queued_ = 0;
  uint64_t written_ = 0;
  bool stopping_ = false;
  // Held by the one WriteBatch that runs; guards the two below.
  std::mutex write_mu_;
  // What each instance's lines add up to in the store, as far as this
  // writer knows (read from the store at an instance's first batch).
  std::map<Key, int64_t> stored_bytes_;
  std::chrono::steady_clock::time_point last_prune_{};
  std::thread thread_;
};

}  // namespace vorn::local
