// The builder: turns an uploaded source archive into a release folder of
// its version and decides the build's outcome by the work its runtime
// needs, writing the build log as it goes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "local/build/build_queue.h"
#include "local/build/release.h"
#include "local/state/context.h"

namespace vorn::local {

struct BuilderOptions {
  /// Builds that run at once; builds of one app run one after another, so
  /// one app's long build never holds another's.
  int workers = 4;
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
  };
  void Work();
  void Build(const Job& job);

  Context& ctx_;
  const BuilderOptions options_;
  std::atomic<bool> cancel_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::set<std::string> building_;  // apps with a build running
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

/// `line` as a build log holds it: stamped with the services' time, ended
/// by a line break.
std::string BuildLogLine(const Context& ctx, const std::string& line);

}  // namespace vorn::local
