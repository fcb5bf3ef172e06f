// The one deadline of a connection, on one timer. Every wait of a
// connection (for a head, a body, a write, the app) moves it, many times a
// request, so moving it must cost nothing: the timer, set for an earlier
// time, finds the later deadline when it fires and waits on, and only a
// deadline earlier than the timer's sets the timer anew.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace vorn::local {

/// Used on its connection's I/O thread only.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(const boost::asio::any_io_executor& executor)
      : timer_(executor) {}

  /// The deadline is `at` from now on: once it passes, `owner->TimedOut()`
  /// runs on the timer's executor. A waiting timer keeps `owner` alive.
  template <typename Owner>
  void Arm(Clock::time_point at, const std::shared_ptr<Owner>& owner) {
    deadline_ = at;
    if (!timer_set_ || timer_at_ > at) SetTimer(at, owner);
  }
  template <typename Owner>
  void Arm(std::chrono::milliseconds span,
           const std::shared_ptr<Owner>& owner) {
    Arm(Clock::now() + span, owner);
  }

  /// No deadline until the next Arm.
  void Disarm() { deadline_ = Clock::time_point::max(); }

  /// The timer ends: what waits on it does nothing.
  void Cancel() {
    ++generation_;
    timer_set_ = false;
    timer_.cancel();
  }

 private:
  template <typename Owner>
  void SetTimer(Clock::time_point at, const std::shared_ptr<Owner>& owner) {
    const uint64_t generation = ++generation_;
    timer_set_ = true;
    timer_at_ = at;
    timer_.expires_at(at);
    timer_.async_wait(
        [this, owner, generation](const boost::system::error_code& ec) {
          // The owner is alive here, and with it this deadline.
          if (ec || generation != generation_) return;
          timer_set_ = false;
          if (deadline_ == Clock::time_point::max()) return;
          if (Clock::now() < deadline_) {
            SetTimer(deadline_, owner);
          } else {
            owner->TimedOut();
          }
        });
  }

  boost::asio::steady_timer timer_;
  uint64_t generation_ = 0;
  bool timer_set_ = false;
  Clock::time_point timer_at_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace vorn::local
