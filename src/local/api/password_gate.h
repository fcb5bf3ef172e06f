// The one way a password is checked: the console's sign-in and the token
// endpoint's password grant both go through a PasswordGate.
//
// Guessing is slowed per account, the address given whether or not an
// account has it, and shared by every way in: attempts for one address
// are answered one at a time, each after the delay its failures in a row
// call for. A delay is a timer, never a sleeping thread: the request waits
// without a thread of its own, and the server's workers are free for
// everybody else. After the delay the answer is the true one, so the right
// password still signs in.
//
// The checks themselves (one scrypt each) run on a few threads of the
// gate's own, as many as there are cores, however many requests wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn::local {

struct PasswordGateLimits {
  /// Checks that run at once.
  size_t checkers = 1;
  /// Failures in a row after which the next attempt is still answered at
  /// once: typing errors.
  unsigned free_failures = 3;
  /// Each further failure in a row adds this to the delay...
  std::chrono::milliseconds step{500};
  /// ...up to this.
  std::chrono::milliseconds max_delay{10000};
  /// An address with no failed attempt for this long starts afresh.
  std::chrono::seconds forget_after{3600};
  /// Addresses kept at most; past it those idle the longest are forgotten.
  size_t max_addresses = 65536;
};

/// The limits of vorn-local: a checker for each core.
PasswordGateLimits DefaultPasswordGateLimits();

/// The delay before the answer to an attempt for an address that failed
/// `failures` times in a row: none up to limits.free_failures, then
/// limits.step more for each failure past them, at most limits.max_delay.
std::chrono::milliseconds ThrottleDelay(const PasswordGateLimits& limits,
                                        unsigned failures);

class PasswordGate {
 public:
  /// The account whose address and password these are, nullopt when they
  /// are wrong; an error when that cannot be told (the store failed).
  using Check = std::function<vorn::Result<std::optional<uint32_t>>(
      std::string_view email, std::string_view password)>;
  /// Called once with the check's result, on one of the gate's threads.
  using Answer = std::function<void(vorn::Result<std::optional<uint32_t>>)>;

  PasswordGate(Check check, PasswordGateLimits limits);
  /// Stop.
  ~PasswordGate();
  PasswordGate(const PasswordGate&) = delete;
  PasswordGate& operator=(const PasswordGate&) = delete;

  /// Checks `password` for `email` once the address's turn and delay have
  /// come, and gives the result to `answer`. A failure counts against the
  /// address, a success clears it, an error does neither.
  void Submit(std::string email, std::string password, Answer answer);

  /// Runs `task` on the checkers' threads: other work of scrypt's cost
  /// (hashing a new account's password) shares their bound.
  void Run(std::function<void()> task);

  /// Lets the checks under way finish and drops the attempts still
  /// waiting, and from now on every new one: their Answer is destroyed
  /// uncalled. Tasks given to Run before still run.
  void Stop();

 private:
  struct Attempt {
    std::string email;
    std::string password;
    Answer answer;
  };
  // What the gate knows of one address, under the digest of it.
  struct Address {
    unsigned failures = 0;
    std::chrono::steady_clock::time_point last_failure;
    // An attempt is in its delay or being checked.
    bool busy = false;
    std::deque<Attempt> waiting;
  };
  class Threads;

  // Starts the delay of the first waiting attempt of `key`; mu_ held.
  void ScheduleLocked(const std::string& key, Address& address);
  // On a checker: checks the first waiting attempt of `key`, answers it
  // and schedules the next.
  void CheckNext(const std::string& key);
  // Forgets idle addresses so that at most limits_.max_addresses - 1
  // remain; mu_ held.
  void ForgetLocked(std::chrono::steady_clock::time_point now);

  const Check check_;
  const PasswordGateLimits limits_;
  std::mutex mu_;  // guards addresses_ and stopping_
  std::map<std::string, Address> addresses_;
  bool stopping_ = false;
  // Last: its threads call into the members above, and end first.
  std::unique_ptr<Threads> threads_;
};

}  // namespace vorn::local
