// The builder: turns an uploaded source archive into a release folder of
// its version and decides the build's outcome by the work its runtime
// needs, writing the build log as it goes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "local/build/build_queue.h"
#include "local/build/release.h"
#include "local/run/runtime.h"
#include "local/state/context.h"

namespace vorn::local {

struct BuilderOptions {
  /// Builds that run at once; builds of one app run one after another, so
  /// one app's long build never holds another's. One account runs at most
  /// workers - 1 at once (at least one), so that another account's build
  /// always finds a worker, and the accounts take turns: the one whose
  /// last build started longest ago goes first.
  int workers = 4;
  /// What a build may take in all; one that takes longer fails, saying so.
  std::chrono::milliseconds timeout{10 * 60 * 1000};
  /// The runtime that runs the checks' children: the process runtime of
  /// the instances, so that they run as the app's user, within its
  /// flavor's limits. Must outlive the builder; null: python3 builds fail.
  Runtime* checks = nullptr;
  /// The python3 interpreter that checks python3 releases; "" when there
  /// is none (such builds then fail, saying so).
  std::string interpreter;
  UnpackLimits limits;
  /// A pause before each build's first step, so that a watcher (the
  /// console's browser test) sees the build running; a stop cuts it short.
  std::chrono::milliseconds delay{0};
};

class Builder : public BuildQueue {
 public:
  Builder(Context& ctx, BuilderOptions options);
  /// Stop().
  ~Builder() override;
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // BuildQueue.
  void Enqueue(const std::string& app, int64_t version) override;
  /// Queues every version still "building" in the store.
  void Resume();
  /// Cancels the builds that run and ends the workers. A build that is
  /// queued or cut short stays "building" and is built afresh by the next
  /// start's Resume.
  void Stop();

 private:
  struct Job {
    std::string app;
    int64_t version = 0;
    uint32_t account = 0;  // the app's owner when it was queued
  };
  // A build that runs: what cuts it short, and why.
  struct Running {
    std::atomic<bool> cancel{false};
    std::chrono::steady_clock::time_point deadline;
    bool timed_out = false;  // guarded by mu_
  };
  void Work();
  // The job to start next, or queue_.end(); with mu_ held.
  std::deque<Job>::iterator NextJob();
  // Cancels the builds past their deadline, and all of them once stopping.
  void Watch();
  void Build(const Job& job, Running& running);

  Context& ctx_;
  const BuilderOptions options_;
  std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::set<std::string> building_;  // apps with a build running
  std::map<uint32_t, int> running_per_account_;
  // The order in which accounts last started a build: their turns.
  std::map<uint32_t, uint64_t> last_start_;
  uint64_t starts_ = 0;
  std::set<Running*> running_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::thread watch_;
};

/// `line` as a build log holds it: stamped with the services' time, ended
/// by a line break.
std::string BuildLogLine(const Context& ctx, const std::string& line);

}  // namespace vorn::local
