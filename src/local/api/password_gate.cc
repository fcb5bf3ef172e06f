#include "local/api/password_gate.h"

#include <openssl/sha.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::local {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

// The timers run on one thread of their own, which does nothing else; the
// checks on a pool.
class PasswordGate::Threads {
 public:
  explicit Threads(size_t checkers)
      : work_(asio::make_work_guard(timers_)),
        timer_thread_([this] { timers_.run(); }),
        checkers_(std::max<size_t>(checkers, 1)) {}
  ~Threads() { Stop(); }

  // Calls `fn` on a checker after `delay`.
  void After(std::chrono::milliseconds delay, std::function<void()> fn) {
    if (delay.count() <= 0) {
      asio::post(checkers_, std::move(fn));
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(timers_, delay);
    timer->async_wait(
        [this, timer, fn = std::move(fn)](const boost::system::error_code& ec) {
          if (!ec) asio::post(checkers_, fn);
        });
  }
  void Run(std::function<void()> fn) { asio::post(checkers_, std::move(fn)); }

  // The timers are called off; the checks already posted run.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    timers_.stop();
    if (timer_thread_.joinable()) timer_thread_.join();
    checkers_.join();
  }

 private:
  asio::io_context timers_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread timer_thread_;
  asio::thread_pool checkers_;
  bool stopped_ = false;
};

namespace {

// Addresses are kept by digest: their length is the client's to choose,
// and no two can be made to share a count.
std::string AddressKey(std::string_view email) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(email.data()), email.size(),
         digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace

PasswordGateLimits DefaultPasswordGateLimits() {
  PasswordGateLimits limits;
  limits.checkers = std::max(1u, std::thread::hardware_concurrency());
  return limits;
}

std::chrono::milliseconds ThrottleDelay(const PasswordGateLimits& limits,
                                        unsigned failures) {
  if (failures <= limits.free_failures) return std::chrono::milliseconds(0);
  const uint64_t past = failures - limits.free_failures;
  const uint64_t step = static_cast<uint64_t>(limits.step.count());
  const uint64_t most = static_cast<uint64_t>(limits.max_delay.count());
  if (step != 0 && past > most / step) return limits.max_delay;
  return std::chrono::milliseconds(past * step);
}

PasswordGate::PasswordGate(Check check, PasswordGateLimits limits)
    : check_(std::move(check)),
      limits_(limits),
      threads_(std::make_unique<Threads>(limits.checkers)) {}

PasswordGate::~PasswordGate() { Stop(); }

void PasswordGate::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  threads_->Stop();
  std::map<std::string, Address> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dropped.swap(addresses_);
  }
  // Destroyed here, out of the lock: an answer may reply as it goes.
}

void PasswordGate::Submit(std::string email, std::string password,
                          Answer answer) {
  const std::string key = AddressKey(email);
  const SteadyClock::time_point now = SteadyClock::now();
  std::lock_guard<std::mutex> lock(mu_);
  // A dropped answer, a parameter, is destroyed after the lock is let go.
  if (stopping_) return;
  auto it = addresses_.find(key);
  if (it == addresses_.end()) {
    if (addresses_.size() >= limits_.max_addresses) ForgetLocked(now);
    it = addresses_.emplace(key, Address()).first;
  }
  Address& address = it->second;
  if (!address.busy && address.failures > 0 &&
      now - address.last_failure >= limits_.forget_after) {
    address.failures = 0;
  }
  address.waiting.push_back(
      {std::move(email), std::move(password), std::move(answer)});
  if (!address.busy) ScheduleLocked(key, address);
}

void PasswordGate::Run(std::function<void()> task) {
  threads_->Run(std::move(task));
}

void PasswordGate::ScheduleLocked(const std::string& key, Address& address) {
  address.busy = true;
  threads_->After(ThrottleDelay(limits_, address.failures),
                  [this, key] { CheckNext(key); });
}

void PasswordGate::CheckNext(const std::string& key) {
  Attempt attempt;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    Address& address = addresses_.at(key);
    attempt = std::move(address.waiting.front());
    address.waiting.pop_front();
  }
  vorn::Result<std::optional<uint32_t>> result =
      check_(attempt.email, attempt.password);
  {
    std::lock_guard<std::mutex> lock(mu_);
    Address& address = addresses_.at(key);
    if (result.ok() && result.value) {
      address.failures = 0;
    } else if (result.ok()) {
      ++address.failures;
      address.last_failure = SteadyClock::now();
    }
    // The next attempt's delay runs from this answer on.
    if (!address.waiting.empty() && !stopping_) {
      ScheduleLocked(key, address);
    } else {
      address.busy = false;
      if (address.failures == 0 && address.waiting.empty()) {
        addresses_.erase(key);
      }
    }
  }
  attempt.answer(std::move(result));
}

void PasswordGate::ForgetLocked(SteadyClock::time_point now) {
  std::erase_if(addresses_, [&](const auto& entry) {
    const Address& a = entry.second;
    return !a.busy && now - a.last_failure >= limits_.forget_after;
  });
  if (addresses_.size() < limits_.max_addresses) return;
  // Still full of recent failures: those idle the longest go, down to
  // seven eighths, so that this is not done again on every new address.
  std::vector<std::pair<SteadyClock::time_point, std::string>> idle;
  for (const auto& [key, a] : addresses_) {
    if (!a.busy) idle.emplace_back(a.last_failure, key);
  }
  std::sort(idle.begin(), idle.end());
  const size_t keep = limits_.max_addresses / 8 * 7;
  for (const auto& [when, key] : idle) {
    if (addresses_.size() <= keep) break;
    addresses_.erase(key);
  }
}

}  // namespace vorn::local
