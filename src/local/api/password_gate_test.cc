// The gate every password check goes through: the delays it puts between
// failed attempts for one address, the order it answers in, and the bound
// on checks at once. The check is the test's own, so only the gate's
// waiting is measured; every time is a lower bound.
#include "local/api/password_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::local {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr char kRight[] = "right password";

// Answers for every address: the account 7 for kRight, wrong otherwise.
vorn::Result<std::optional<uint32_t>> Check(std::string_view,
                                            std::string_view password) {
  if (password == kRight) return std::optional<uint32_t>(7);
  return std::optional<uint32_t>();
}

PasswordGateLimits QuickLimits() {
  PasswordGateLimits limits;
  limits.checkers = 4;
  limits.free_failures = 1;
  limits.step = milliseconds(100);
  limits.max_delay = milliseconds(300);
  return limits;
}

// The answers to attempts, with the moment each came.
class Answers {
 public:
  PasswordGate::Answer For(std::string label) {
    return [this, label](vorn::Result<std::optional<uint32_t>> r) {
      std::lock_guard<std::mutex> lock(mu_);
      got_.push_back({label, SteadyClock::now(), r.ok() && r.value});
      changed_.notify_all();
    };
  }
  struct Got {
    std::string label;
    SteadyClock::time_point at;
    bool signed_in;
  };
  std::vector<Got> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(60),
                      [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Got> got_;
};

TEST(PasswordGateTest, DelayGrowsPastTheFreeFailuresUpToItsBound) {
  const PasswordGateLimits limits = DefaultPasswordGateLimits();
  struct Case {
    unsigned failures;
    milliseconds want;
  } cases[] = {
      {0, milliseconds(0)},
      {3, milliseconds(0)},
      {4, milliseconds(500)},
      {5, milliseconds(1000)},
      {23, milliseconds(10000)},
      {24, milliseconds(10000)},
      {4000000000u, milliseconds(10000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(ThrottleDelay(limits, c.failures), c.want);
  }
  EXPECT_GE(limits.checkers, 1u);
  // 200 wrong attempts at one address take at least 20 s in all.
  milliseconds total(0);
  for (unsigned f = 0; f < 200; ++f) total += ThrottleDelay(limits, f);
  EXPECT_GE(total, std::chrono::seconds(20));
}

// Attempts sent at once for one address are answered one after the other,
// each after the delay of the failures before it; the right password is
// still let in after its delay.
TEST(PasswordGateTest, AttemptsAtOnceForOneAddressShareItsDelay) {
  Answers answers;
  PasswordGate gate(Check, QuickLimits());
  const SteadyClock::time_point start = SteadyClock::now();
  for (int i = 0; i < 4; ++i) {
    gate.Submit("a@x", "wrong", answers.For("wrong " + std::to_string(i)));
  }
  gate.Submit("a@x", kRight, answers.For("right"));
  gate.Submit("b@x", "wrong", answers.For("other address"));
  std::vector<Answers::Got> got = answers.WaitFor(6);
  ASSERT_EQ(got.size(), 6u);
  auto other = std::find_if(got.begin(), got.end(), [](const auto& g) {
    return g.label == "other address";
  });
  ASSERT_NE(other, got.end());
  EXPECT_FALSE(other->signed_in);
  got.erase(other);
  // Failures before each: 0, 1 (free), 2, 3, 4: delays 0, 0, 100, 200, 300.
  const milliseconds want_at[] = {milliseconds(0), milliseconds(0),
                                  milliseconds(100), milliseconds(300),
                                  milliseconds(600)};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(got[i].label);
    EXPECT_EQ(got[i].label, i < 4 ? "wrong " + std::to_string(i) : "right");
    EXPECT_EQ(got[i].signed_in, i == 4);
    EXPECT_GE(got[i].at - start, want_at[i]);
  }
}

// Failures one after the other count as those sent at once do, and the
// right password is answered true after its delay.
TEST(PasswordGateTest, FailuresInARowDelayTheNextAnswer) {
  Answers answers;
  PasswordGate gate(Check, QuickLimits());
  size_t n = 0;
  auto attempt = [&](const char* password) {
    const SteadyClock::time_point sent = SteadyClock::now();
    gate.Submit("a@x", password, answers.For(password));
    const std::vector<Answers::Got> got = answers.WaitFor(++n);
    EXPECT_EQ(got.size(), n);
    return got.back().at - sent;
  };
  attempt("wrong");
  attempt("wrong");
  EXPECT_GE(attempt("wrong"), milliseconds(100));
  EXPECT_GE(attempt(kRight), milliseconds(200));
  EXPECT_TRUE(answers.WaitFor(n).back().signed_in);
}

TEST(PasswordGateTest, RunsAtMostItsCheckersAtOnce) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  PasswordGateLimits limits = QuickLimits();
  limits.checkers = 2;
  Answers answers;
  {
    PasswordGate gate(
        [&](std::string_view e, std::string_view p) {
          const int now = ++running;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::sleep_for(milliseconds(20));
          --running;
          return Check(e, p);
        },
        limits);
    for (int i = 0; i < 12; ++i) {
      gate.Submit("user" + std::to_string(i) + "@x", "wrong",
                  answers.For(std::to_string(i)));
    }
    EXPECT_EQ(answers.WaitFor(12).size(), 12u);
  }
  EXPECT_LE(most.load(), 2);
}

// A gate that goes away drops what still waits: the answers are destroyed
// uncalled (a server answers those requests itself), none is called late.
TEST(PasswordGateTest, AttemptsStillWaitingAtTheEndAreDropped) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  std::atomic<int> called{0};
  {
    PasswordGateLimits limits = QuickLimits();
    limits.free_failures = 0;
    limits.step = milliseconds(60000);
    limits.max_delay = milliseconds(60000);
    PasswordGate gate(Check, limits);
    gate.Submit("a@x", "wrong", [&called](auto) { ++called; });
    while (called.load() == 0) std::this_thread::sleep_for(milliseconds(1));
    gate.Submit("a@x", "wrong", [&called, alive](auto) { ++called; });
    alive.reset();
  }
  EXPECT_EQ(called.load(), 1);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace vorn::local
