// A runtime for the supervisor's tests: nothing runs, but a test decides
// how every step goes. Starts can be held (they wait inside Start, as an
// image pull does, until released or, when they heed it, until their
// StartAbort fires), released to succeed or fail; instances can ignore
// SIGTERM, have their kill held (they end only once released), and can be
// ended from outside. An instance listens on its port (a real loopback
// socket) at once, or only once the test says so. The runtime counts the
// instances that are alive, by version, so that a test sees whether one ran
// twice or outlived its stop.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/os.h"
#include "local/run/runtime.h"

namespace vorn::local::testing {

class FakeRuntime : public Runtime {
 public:
  /// How new starts behave, until changed.
  struct StartPlan {
    bool hold = false;         // wait inside Start until released
    bool heed_abort = true;    // a held start ends once its abort fires
    bool ignore_term = false;  // the instance does not end on Terminate
    bool listen = true;        // it listens on its port at once
    // What it prints when it starts: (standard error?, line).
    std::vector<std::pair<bool, std::string>> prints = {};
    // What its EndCause says once it ended.
    std::string end_cause = {};
  };

  void SetPlan(StartPlan plan) {
    std::lock_guard<std::mutex> lock(mu_);
    plan_ = plan;
  }

  /// Lets every held start go on: it then starts its instance, or fails
  /// when `fail`.
  void ReleaseStarts(bool fail) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& s : starts_) {
      if (!s->ended) {
        s->released = true;
        s->fail = fail;
      }
    }
    cv_.notify_all();
  }

  /// Lets held kills go through: their instances end.
  void ReleaseKills() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_kills_ = false;
    for (const auto& r : records_) {
      if (r->kill_asked && !r->status) r->status = 137;
    }
    cv_.notify_all();
  }
  void HoldKills() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_kills_ = true;
  }

  /// Waits until `n` starts are inside Start (held) or `timeout` passed.
  bool WaitForHeldStarts(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return HeldLocked() >= n; });
  }

  /// Waits until no start is inside Start.
  bool WaitForNoStart(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return HeldLocked() == 0; });
  }

  /// The versions of the instances alive now, in the order they started.
  std::vector<int64_t> AliveVersions() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<int64_t> out;
    for (const auto& r : records_) {
      if (!r->status) out.push_back(r->version);
    }
    return out;
  }

  /// How many starts were asked for, and how many saw their abort fire.
  size_t starts() {
    std::lock_guard<std::mutex> lock(mu_);
    return starts_.size();
  }
  size_t aborted_starts() {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& s : starts_) n += s->aborted ? 1 : 0;
    return n;
  }

  /// Makes every alive instance listen on its port.
  void ListenAll() {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& r : records_) {
      if (!r->status && !r->listener) r->listener = Listener(r->port);
    }
  }

  /// Ends every alive instance with `status`, as a crash would.
  void EndAll(int status) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& r : records_) {
      if (!r->status) r->status = status;
    }
    cv_.notify_all();
  }

  Result<std::unique_ptr<RunningInstance>> Start(const InstanceLaunch& launch,
                                                 LineSink sink) override {
    std::unique_lock<std::mutex> lock(mu_);
    auto start = std::make_shared<HeldStart>();
    start->held = plan_.hold;
    starts_.push_back(start);
    cv_.notify_all();
    const StartPlan plan = plan_;
    while (start->held && !start->released) {
      if (plan.heed_abort && launch.abort != nullptr && launch.abort->fired()) {
        start->aborted = true;
        break;
      }
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    start->ended = true;
    cv_.notify_all();
    if (start->aborted) return Error::Msg("start aborted");
    if (start->fail) return Error::Msg("the held start failed");
    auto record = std::make_shared<Record>();
    record->version = launch.version;
    record->ignore_term = plan.ignore_term;
    record->end_cause = plan.end_cause;
    record->port = launch.port;
    if (plan.listen) record->listener = Listener(launch.port);
    records_.push_back(record);
    lock.unlock();
    if (sink) {
      sink(false, "fake instance of version " + std::to_string(launch.version));
      for (const auto& [err, line] : plan.prints) sink(err, line);
    }
    return std::unique_ptr<RunningInstance>(
        std::make_unique<Instance>(*this, record));
  }

 private:
  struct HeldStart {
    bool held = false;
    bool released = false;
    bool fail = false;
    bool aborted = false;
    bool ended = false;
  };
  struct Record {
    int64_t version = 0;
    int port = 0;
    std::unique_ptr<UniqueFd> listener;  // while it listens
    std::string end_cause;
    bool ignore_term = false;
    bool kill_asked = false;
    std::optional<int> status;
  };

  class Instance : public RunningInstance {
   public:
    Instance(FakeRuntime& rt, std::shared_ptr<Record> r)
        : rt_(rt), r_(std::move(r)) {}
    // As a real instance: destroying it kills what still runs.
    ~Instance() override {
      std::lock_guard<std::mutex> lock(rt_.mu_);
      if (!r_->status) r_->status = 137;
      rt_.cv_.notify_all();
    }
    std::optional<int> Wait(std::chrono::milliseconds timeout) override {
      std::unique_lock<std::mutex> lock(rt_.mu_);
      return WaitForStatus(lock, rt_.cv_, r_->status, timeout);
    }
    void Terminate() override {
      std::lock_guard<std::mutex> lock(rt_.mu_);
      if (!r_->ignore_term && !r_->status) r_->status = 143;
      rt_.cv_.notify_all();
    }
    void Kill() override {
      std::lock_guard<std::mutex> lock(rt_.mu_);
      r_->kill_asked = true;
      if (!rt_.hold_kills_ && !r_->status) r_->status = 137;
      rt_.cv_.notify_all();
    }
    pid_t pid() const override { return 0; }
    std::string Describe() const override {
      return "fake of version " + std::to_string(r_->version);
    }
    std::string EndCause() const override {
      std::lock_guard<std::mutex> lock(rt_.mu_);
      return r_->end_cause;
    }

   private:
    FakeRuntime& rt_;
    std::shared_ptr<Record> r_;
  };

  static std::unique_ptr<UniqueFd> Listener(int port) {
    auto fd = std::make_unique<UniqueFd>(
        ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd->get() < 0 ||
        ::bind(fd->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) !=
            0 ||
        ::listen(fd->get(), 8) != 0) {
      return nullptr;
    }
    return fd;
  }

  size_t HeldLocked() const {
    size_t n = 0;
    for (const auto& s : starts_) n += s->held && !s->ended ? 1 : 0;
    return n;
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  StartPlan plan_;
  bool hold_kills_ = false;
  std::vector<std::shared_ptr<HeldStart>> starts_;
  std::vector<std::shared_ptr<Record>> records_;
};

}  // namespace vorn::local::testing
