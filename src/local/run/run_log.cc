#include "local/run/run_log.h"

#include <algorithm>
#include <chrono>

namespace vorn::local {
namespace {

// A chatty instance fills a batch long before this; a quiet one still sees
// its line in the log within a fraction of a second.
constexpr auto kFlushEvery = std::chrono::milliseconds(100);
constexpr size_t kBatchLines = 2000;
// Lines of instances long gone would otherwise stay for ever.
constexpr int64_t kKeepSeconds = 7 * 86400;
constexpr auto kPruneEvery = std::chrono::minutes(10);

// What a queued line takes in memory: its texts and its entry.
size_t CostOf(const RunLogEntry& e) {
  return sizeof(RunLogEntry) + e.app.size() + e.line.size();
}

}  // namespace

RunLogWriter::RunLogWriter(Context& ctx, RunLogLimits limits)
    : ctx_(ctx), limits_(limits), thread_([this] { Run(); }) {}

RunLogWriter::~RunLogWriter() { Stop(); }

void RunLogWriter::Push(RunLogEntry entry, size_t cost) {
  pending_.push_back(std::move(entry));
  queued_bytes_ += cost;
  ++queued_;
  if (pending_.size() >= kBatchLines) cv_.notify_all();
}

void RunLogWriter::Append(std::string_view app, int64_t idx,
                          std::string_view line) {
  RunLogEntry entry{std::string(app), idx, ctx_.clock.Seconds(),
                    std::string(line)};
  const size_t cost = CostOf(entry);
  std::lock_guard<std::mutex> lock(mu_);
  Push(std::move(entry), cost);
}

void RunLogWriter::AppendPaced(std::string_view app, int64_t idx,
                               std::string_view line,
                               const std::atomic<bool>& give_up) {
  RunLogEntry entry{std::string(app), idx, 0, std::string(line)};
  const size_t cost = CostOf(entry);
  std::unique_lock<std::mutex> lock(mu_);
  auto room = [&] {
    return queued_bytes_ + cost <= limits_.queue_bytes || stopping_;
  };
  if (!room()) {
    cv_.notify_all();
    room_.wait(lock, [&] { return room() || give_up.load(); });
    if (!room()) return;
  }
  // Stamped when it is taken, not when it was printed: a line that waited
  // is as late as the store made it.
  entry.ts = ctx_.clock.Seconds();
  Push(std::move(entry), cost);
}

void RunLogWriter::WakePaced() {
  // Taken so that a waiter between its check and its wait hears this.
  { std::lock_guard<std::mutex> lock(mu_); }
  room_.notify_all();
}

void RunLogWriter::Flush() {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t target = queued_;
  if (!thread_.joinable() || stopping_) {
    WriteBatch(lock);
    return;
  }
  cv_.notify_all();
  flushed_.wait(lock, [&] { return written_ >= target || stopping_; });
}

void RunLogWriter::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  room_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::unique_lock<std::mutex> lock(mu_);
  WriteBatch(lock);
}

void RunLogWriter::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    cv_.wait_for(lock, kFlushEvery, [this] {
      return stopping_ || pending_.size() >= kBatchLines || written_ < queued_;
    });
    WriteBatch(lock);
  }
}

// Called with `lock` held; lets go of it while the store works.
void RunLogWriter::WriteBatch(std::unique_lock<std::mutex>& lock) {
  if (pending_.empty()) {
    flushed_.notify_all();
    return;
  }
  // One batch at a time, in the order they were taken.
  lock.unlock();
  std::lock_guard<std::mutex> writing(write_mu_);
  lock.lock();
  std::vector<RunLogEntry> batch;
  batch.swap(pending_);
  const uint64_t upto =
      queued_;  // everything queued is in this batch or written
  lock.unlock();

  // Of each instance only its newest keep_bytes can stay: older lines of
  // the batch would be trimmed as soon as they were in.
  std::map<Key, int64_t> kept;
  std::vector<bool> keep(batch.size(), true);
  for (size_t i = batch.size(); i-- > 0;) {
    const RunLogEntry& e = batch[i];
    int64_t& sum = kept[{e.app, e.idx}];
    if (sum >= limits_.keep_bytes) {
      keep[i] = false;
      continue;
    }
    sum += static_cast<int64_t>(e.line.size());
  }
  std::vector<RunLogEntry> chunk;
  size_t chunk_cost = 0;
  auto write_chunk = [&] {
    if (chunk.empty()) return;
    if (vorn::Error e = ctx_.store->AppendRunLogs(chunk)) LogStoreError(e);
    chunk.clear();
    std::lock_guard<std::mutex> relock(mu_);
    queued_bytes_ -= chunk_cost;
    chunk_cost = 0;
    room_.notify_all();
  };
  size_t dropped_cost = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!keep[i]) {
      dropped_cost += CostOf(batch[i]);
      continue;
    }
    chunk_cost += CostOf(batch[i]);
    chunk.push_back(std::move(batch[i]));
    if (chunk.size() >= limits_.rows_per_transaction) write_chunk();
  }
  write_chunk();
  {
    std::lock_guard<std::mutex> relock(mu_);
    queued_bytes_ -= dropped_cost;
  }
  room_.notify_all();

  // Trimmed in place: the oldest lines over each instance's share go, and
  // their pages are used again by the next lines.
  for (const auto& [key, added] : kept) {
    auto it = stored_bytes_.find(key);
    if (it == stored_bytes_.end()) {
      vorn::Result<int64_t> now =
          ctx_.store->RunLogBytes(key.first, key.second);
      if (!now.ok()) {
        LogStoreError(now.err);
        continue;
      }
      it = stored_bytes_.emplace(key, now.value).first;
    } else {
      it->second += added;
    }
    if (it->second <= limits_.keep_bytes) continue;
    vorn::Result<int64_t> gone = ctx_.store->DropOldestRunLog(
        key.first, key.second, it->second - limits_.keep_bytes);
    if (!gone.ok()) {
      LogStoreError(gone.err);
      stored_bytes_.erase(it);
      continue;
    }
    it->second -= gone.value;
  }
  if (const auto now = std::chrono::steady_clock::now();
      now - last_prune_ >= kPruneEvery) {
    if (vorn::Error e = ctx_.store->PruneRunLogBefore(ctx_.clock.Seconds() -
                                                      kKeepSeconds)) {
      LogStoreError(e);
    }
    // What is stored is read afresh after a prune.
    stored_bytes_.clear();
    last_prune_ = now;
  }
  lock.lock();
  written_ = std::max(written_, upto);
  flushed_.notify_all();
}

}  // namespace vorn::local
