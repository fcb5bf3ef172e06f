#include "local/run/run_log.h"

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

}  // namespace

RunLogWriter::RunLogWriter(Context& ctx, int64_t keep_bytes)
    : ctx_(ctx), keep_bytes_(keep_bytes), thread_([this] { Run(); }) {}

RunLogWriter::~RunLogWriter() { Stop(); }

void RunLogWriter::Append(std::string_view app, int64_t idx,
                          std::string_view line) {
  RunLogEntry entry{std::string(app), idx, ctx_.clock.Seconds(),
                    std::string(line)};
  bool full = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.push_back(std::move(entry));
    ++queued_;
    full = pending_.size() >= kBatchLines;
  }
  if (full) cv_.notify_all();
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
  std::vector<RunLogEntry> batch;
  batch.swap(pending_);
  const uint64_t upto = written_ + batch.size();
  for (const RunLogEntry& e : batch) grown_.emplace(e.app, e.idx);
  std::set<std::pair<std::string, int64_t>> grown;
  // Trimming costs a query per instance: once per batch is enough.
  grown.swap(grown_);
  lock.unlock();
  if (vorn::Error e = ctx_.store->AppendRunLogs(batch)) LogStoreError(e);
  for (const auto& [app, idx] : grown) {
    if (vorn::Error e = ctx_.store->TrimRunLog(app, idx, keep_bytes_)) {
      LogStoreError(e);
    }
  }
  if (const auto now = std::chrono::steady_clock::now();
      now - last_prune_ >= kPruneEvery) {
    if (vorn::Error e = ctx_.store->PruneRunLogBefore(ctx_.clock.Seconds() -
                                                      kKeepSeconds)) {
      LogStoreError(e);
    }
    last_prune_ = now;
  }
  lock.lock();
  written_ = upto;
  flushed_.notify_all();
}

}  // namespace vorn::local
