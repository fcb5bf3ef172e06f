// The clock a run reads and waits on: the system clock in the product, a
// fake one in tests so that loops that pause can be driven without waiting.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vorn {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  using duration = std::chrono::system_clock::duration;

  virtual ~Clock() = default;
  /// The current wall-clock time.
  virtual time_point Now() = 0;
  /// Waits for `d`. False when the wait was called off and the caller should
  /// stop what it repeats; the system clock always waits and returns true.
  virtual bool SleepFor(duration d) = 0;
};

/// The system clock; waits block the calling thread.
class RealClock : public Clock {
 public:
  time_point Now() override { return std::chrono::system_clock::now(); }
  bool SleepFor(duration d) override {
    std::this_thread::sleep_for(d);
    return true;
  }
};

/// A clock that stands still until told otherwise. A wait returns at once
/// after moving the time forward by its length and asking `on_sleep` (when
/// set) whether to go on, so a test decides how many rounds a loop makes.
class FakeClock : public Clock {
 public:
  explicit FakeClock(time_point start = std::chrono::system_clock::now())
      : now_(start) {}

  time_point Now() override { return now_; }
  bool SleepFor(duration d) override {
    now_ += d;
    ++sleeps_;
    slept_ += d;
    return on_sleep ? on_sleep(sleeps_) : true;
  }

  void Set(time_point t) { now_ = t; }
  void Advance(duration d) { now_ += d; }
  /// How many waits were asked for, and their total length.
  int Sleeps() const { return sleeps_; }
  duration Slept() const { return slept_; }

  /// Called after each wait with the number of waits so far; returning false
  /// calls the wait off.
  std::function<bool(int sleeps)> on_sleep;

 private:
  time_point now_;
  int sleeps_ = 0;
  duration slept_{};
};

}  // namespace vorn
