// The supervisor against a fake runtime whose starts, kills and ends the
// test decides: what meets a start in progress (an upgrade, a stop, a
// restart, vorn-local's own stop) wins, nothing runs twice or outlives its
// stop, an instance is Running only once it listens, an upgrade waits for
// the next start, and the rows say what is true.
#include "local/run/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "local/run/run_log.h"
#include "local/state/context.h"
#include "local/state/store.h"
#include "local/testing/fake_runtime.h"

namespace vorn::local {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;
using testing::FakeRuntime;

constexpr char kApp[] = "app";
constexpr auto kGrace = milliseconds(300);
// What "within the grace period and a moment" allows.
constexpr auto kGraceAndAMoment = kGrace + milliseconds(1500);
constexpr auto kLong = milliseconds(5000);

// A store with an app of two image versions, a run log, and a supervisor
// whose image runtime is a fake.
struct World {
  explicit World(milliseconds start_timeout = kLong) {
    auto opened = Store::Open(dir.path() + "/data", false);
    if (!opened.ok()) throw std::runtime_error(opened.err.Text());
    store = std::move(opened.value);
    ctx.store = store.get();
    if (!store->RegisterApp({kApp, 1001, 2, "", 1}, 10).ok()) {
      throw std::runtime_error("register");
    }
    for (int64_t v = 1; v <= 2; ++v) AddImageVersion(v);
    (void)store->SetAppNumber(kApp, AppNumber::kVersion, 1);
    log = std::make_unique<RunLogWriter>(ctx, RunLogLimits{});
    SupervisorOptions options;
    options.grace = kGrace;
    options.restart_delay = milliseconds(50);
    options.start_timeout = start_timeout;
    supervisor =
        std::make_unique<Supervisor>(ctx, *log, processes, images, options);
  }
  ~World() {
    // Whatever a test held goes on, so that the supervisor can end.
    images.ReleaseStarts(true);
    images.ReleaseKills();
    supervisor.reset();
    log.reset();
  }

  void AddImageVersion(int64_t v) {
    const std::string image = "registry/app:" + std::to_string(v);
    (void)store->AddPush({image, kApp, 1001, ""});
    auto done = store->CompletePush(
        {image, 1001, true, 1, kBuildSuccess, "log-" + std::to_string(v)},
        [](int64_t) { return std::string(); });
    if (!done.ok() || done.value.version != v) {
      throw std::runtime_error("push");
    }
  }

  std::map<int64_t, int64_t> Running() {
    return supervisor->RunningVersions(kApp);
  }

  InstanceRow Row(int64_t idx = 1) {
    auto rows = store->Instances(kApp, idx, idx);
    return rows.ok() && !rows.value.empty() ? rows.value[0] : InstanceRow{};
  }

  // Waits until the row of instance `idx` says `state`, the fake's alive
  // instances are `alive` and no start is under way, or a bound passed.
  // The rows are written by the supervisor's writer thread, after the
  // fake's instance is up: each row checked next is waited for.
  void AwaitSettled(const std::string& state, const std::vector<int64_t>& alive,
                    int64_t idx = 1) {
    const auto deadline = Steady::now() + kLong;
    while (Steady::now() < deadline) {
      supervisor->Refresh(kApp);
      if (Row(idx).state == state && images.AliveVersions() == alive &&
          images.WaitForNoStart(milliseconds(0))) {
        return;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

  vorn::testing::TempDir dir{"supervisor-test"};
  std::unique_ptr<Store> store;
  Context ctx;
  std::unique_ptr<RunLogWriter> log;
  FakeRuntime processes;  // no source version here
  FakeRuntime images;
  std::unique_ptr<Supervisor> supervisor;
};

class SupervisorTest : public ::testing::Test {
 protected:
  std::unique_ptr<World> w_ = std::make_unique<World>();
};

TEST_F(SupervisorTest, AStartsOutcomeWritesTheRowAndCrashesRestart) {
  auto outcome = w_->supervisor->Resize(kApp, 1, 1, "M0C1");
  ASSERT_TRUE(outcome.ok());
  w_->AwaitSettled(kRunning, {1});
  EXPECT_EQ(w_->Row().state, kRunning);
  EXPECT_GT(w_->Row().started_at, 0);
  w_->images.EndAll(1);
  // Seen, started again after the back-off: one instance again.
  const auto deadline = Steady::now() + kLong;
  while (w_->images.starts() < 2 && Steady::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  w_->AwaitSettled(kRunning, {1});
  EXPECT_EQ(w_->images.starts(), 2u);
  EXPECT_EQ(w_->images.AliveVersions(), std::vector<int64_t>{1});
}

// What meets a start that is still under way (held inside the runtime's
// Start, as an image pull would be).
enum class Meets { kUpgrade, kStop, kRestart, kStopAll };

struct HeldStartCase {
  const char* name;
  Meets meets;
  // The held start ends as soon as its abort fires; otherwise it goes on
  // until the test lets it, and then succeeds or fails (`fails`).
  bool heeds_abort;
  bool fails;
  // The row of instance 1 afterwards, and the versions then alive.
  const char* state;
  std::vector<int64_t> alive;
};

TEST_F(SupervisorTest, WhatMeetsAStartInProgressWins) {
  const HeldStartCase cases[] = {
      // An upgrade leaves the start alone: its version comes next time.
      {"upgrade during a start", Meets::kUpgrade, true, false, kRunning, {1}},
      {"upgrade during a start that ignores its abort and succeeds",
       Meets::kUpgrade,
       false,
       false,
       kRunning,
       {1}},
      {"stop during a slow pull", Meets::kStop, true, false, kStopped, {}},
      {"stop during a pull that then succeeds",
       Meets::kStop,
       false,
       false,
       kStopped,
       {}},
      {"a start that fails after a stop",
       Meets::kStop,
       false,
       true,
       kStopped,
       {}},
      {"restart while a start waits",
       Meets::kRestart,
       true,
       false,
       kRunning,
       {1}},
      {"restart while a start waits that then fails",
       Meets::kRestart,
       false,
       true,
       kRunning,
       {1}},
      {"vorn-local's stop during a start",
       Meets::kStopAll,
       true,
       false,
       nullptr,
       {}},
      {"vorn-local's stop during a start that then succeeds",
       Meets::kStopAll,
       false,
       false,
       nullptr,
       {}},
  };
  for (const HeldStartCase& c : cases) {
    SCOPED_TRACE(c.name);
    w_ = std::make_unique<World>();

    w_->images.SetPlan({.hold = true, .heed_abort = c.heeds_abort});
    ASSERT_TRUE(w_->supervisor->Resize(kApp, 1, 1, "M0C1").ok());
    ASSERT_TRUE(w_->images.WaitForHeldStarts(1, kLong));
    const std::string row_before = w_->Row().state;
    // What comes after starts at once.
    w_->images.SetPlan({});

    const auto began = Steady::now();
    switch (c.meets) {
      case Meets::kUpgrade:
        ASSERT_FALSE(w_->supervisor->Upgrade(kApp, 1, 1, 2));
        break;
      case Meets::kStop:
        w_->supervisor->Stop(kApp, {1});
        break;
      case Meets::kRestart:
        w_->supervisor->Restart(kApp, {1});
        break;
      case Meets::kStopAll:
        w_->supervisor->StopAll();
        break;
    }
    const auto took = Steady::now() - began;
    EXPECT_LT(took, kGraceAndAMoment + milliseconds(200));
    if (c.heeds_abort) {
      EXPECT_EQ(w_->images.aborted_starts(),
                c.meets == Meets::kUpgrade ? 0u : 1u);
    }

    // The start that was cut short comes back late, if at all.
    w_->images.ReleaseStarts(c.fails);
    w_->AwaitSettled(c.state != nullptr ? c.state : row_before, c.alive);
    EXPECT_EQ(w_->Row().state, c.state != nullptr ? c.state : row_before);
    EXPECT_EQ(w_->images.AliveVersions(), c.alive);
    if (c.meets == Meets::kUpgrade) {
      EXPECT_EQ(w_->Row().version, 2);
      EXPECT_EQ(w_->Running(), (std::map<int64_t, int64_t>{{1, 1}}));
    }
  }
}

TEST_F(SupervisorTest, AnUpgradeRestartsNothingAndTheNextStartBringsIt) {
  ASSERT_TRUE(w_->supervisor->Resize(kApp, 2, 1, "M0C1").ok());
  w_->AwaitSettled(kRunning, {1, 1});
  w_->supervisor->Stop(kApp, {2});
  ASSERT_FALSE(w_->supervisor->Upgrade(kApp, 1, 2, 2));
  // What runs goes on: the row names the next start's version, the
  // running one its own.
  EXPECT_EQ(w_->images.AliveVersions(), std::vector<int64_t>{1});
  EXPECT_EQ(w_->images.starts(), 2u);
  EXPECT_EQ(w_->Row(1).version, 2);
  EXPECT_EQ(w_->Row(2).version, 2);
  EXPECT_EQ(w_->Running(), (std::map<int64_t, int64_t>{{1, 1}}));

  w_->supervisor->Restart(kApp, {1});
  w_->AwaitSettled(kRunning, {2});
  EXPECT_EQ(w_->Running(), (std::map<int64_t, int64_t>{{1, 2}}));
  w_->supervisor->Start(kApp, {2});
  w_->AwaitSettled(kRunning, {2, 2}, 2);
  EXPECT_EQ(w_->Row(2).state, kRunning);
  EXPECT_EQ(w_->Running(), (std::map<int64_t, int64_t>{{1, 2}, {2, 2}}));
}

TEST_F(SupervisorTest, AnInstanceIsStartingUntilItListens) {
  w_->images.SetPlan({.listen = false});
  const auto began = Steady::now();
  ASSERT_TRUE(w_->supervisor->Resize(kApp, 1, 1, "M0C1").ok());
  // The command answers at once, with the row saying so.
  EXPECT_LT(Steady::now() - began, milliseconds(1000));
  EXPECT_EQ(w_->Row().state, kStarting);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(w_->Row().state, kStarting);
  EXPECT_EQ(w_->images.AliveVersions(), std::vector<int64_t>{1});
  w_->images.ListenAll();
  w_->AwaitSettled(kRunning, {1});
  EXPECT_EQ(w_->Row().state, kRunning);
  EXPECT_GT(w_->Row().started_at, 0);
}

TEST_F(SupervisorTest, OneThatNeverListensFailsSayingSo) {
  w_ = std::make_unique<World>(milliseconds(400));
  w_->images.SetPlan({.listen = false});
  ASSERT_TRUE(w_->supervisor->Resize(kApp, 1, 1, "M0C1").ok());
  w_->AwaitSettled(kFailed, {});
  EXPECT_EQ(w_->Row().state, kFailed);
  EXPECT_THAT(w_->Row().error,
              ::testing::MatchesRegex("did not listen on port [0-9]+: the app "
                                      "must listen on [$]PORT"));
  // Given up at once, not started again.
  EXPECT_EQ(w_->images.starts(), 1u);
  EXPECT_TRUE(w_->images.AliveVersions().empty());
}

// A failed instance's error: why it ended (a limit's own words when the
// runtime has them), then the last lines of standard error that say
// something, then those of standard output.
TEST_F(SupervisorTest, TheFailedErrorNamesTheCause) {
  struct Case {
    const char* name;
    std::string end_cause;
    std::string error;
  };
  const std::string lines =
      "# Fatal javascript OOM in Reached heap limit | Trace/breakpoint trap | "
      "fake instance of version 1 | served 3 requests";
  const Case cases[] = {
      {"a crash", "", "was killed by signal 5: " + lines},
      {"a limit", "killed by the memory limit (512 MiB)",
       "killed by the memory limit (512 MiB): " + lines},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w_ = std::make_unique<World>();
    // Node's way of running out of memory, from a shell.
    w_->images.SetPlan({.prints = {{true, ""},
                                   {true, "#"},
                                   {true,
                                    "# Fatal javascript OOM in "
                                    "Reached heap limit"},
                                   {true, "#"},
                                   {false, "served 3 requests"},
                                   {true, ""},
                                   {true, "Trace/breakpoint trap"},
                                   {true, "  |"}},
                        .end_cause = c.end_cause});
    ASSERT_TRUE(w_->supervisor->Resize(kApp, 1, 1, "M0C1").ok());
    const auto deadline = Steady::now() + kLong;
    while (w_->Row().state != kFailed && Steady::now() < deadline) {
      w_->images.EndAll(133);
      w_->supervisor->Refresh(kApp);
      std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(w_->Row().state, kFailed);
    EXPECT_EQ(w_->Row().error, c.error);
  }
}

TEST_F(SupervisorTest, VornLocalsStopEndsWithinTheGraceWhateverHoldsOn) {
  // One instance that ignores SIGTERM and whose kill is slow, beside a
  // start that ignores its abort.
  w_->images.SetPlan({.ignore_term = true});
  ASSERT_TRUE(w_->supervisor->Resize(kApp, 1, 1, "M0C1").ok());
  w_->AwaitSettled(kRunning, {1});
  w_->images.SetPlan({.hold = true, .heed_abort = false});
  ASSERT_TRUE(w_->supervisor->Resize(kApp, 2, 1, "M0C1").ok());
  ASSERT_TRUE(w_->images.WaitForHeldStarts(1, kLong));

  const auto began = Steady::now();
  w_->supervisor->StopAll();
  EXPECT_LT(Steady::now() - began, kGraceAndAMoment);
  EXPECT_TRUE(w_->images.AliveVersions().empty());
  // Nothing starts once vorn-local stops, not even what the owner asks.
  w_->images.SetPlan({});
  const size_t starts = w_->images.starts();
  w_->supervisor->Start(kApp, {1});
  w_->images.ReleaseStarts(false);
  w_->supervisor.reset();
  EXPECT_EQ(w_->images.starts(), starts);
  EXPECT_TRUE(w_->images.AliveVersions().empty());
}

TEST_F(SupervisorTest, ResizeToZeroDuringAStartRemovesEverything) {
  w_->images.SetPlan({.hold = true, .heed_abort = false});
  ASSERT_TRUE(w_->supervisor->Resize(kApp, 2, 1, "M0C1").ok());
  ASSERT_TRUE(w_->images.WaitForHeldStarts(2, kLong));
  ASSERT_TRUE(w_->supervisor->Resize(kApp, 0, 1, "M0C1").ok());
  w_->images.ReleaseStarts(false);
  ASSERT_TRUE(w_->images.WaitForNoStart(kLong));
  // The late starts' instances are ended by their workers.
  const auto deadline = Steady::now() + kLong;
  while (!w_->images.AliveVersions().empty() && Steady::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(w_->images.AliveVersions().empty());
  EXPECT_EQ(w_->store->InstanceCount(kApp).value, 0);
}

// The run log's bound: with the store's write lock held by someone else
// (a store slower than the app), an instance's lines wait once the queue is
// full, a stop lets them go at once, and vorn-local's own lines never wait.
TEST_F(SupervisorTest, RunLogPacesAnInstanceUntilItsStop) {
  RunLogWriter log(w_->ctx, RunLogLimits{.queue_bytes = 64 << 10});
  sqlite3* other = nullptr;
  ASSERT_EQ(
      sqlite3_open((w_->dir.path() + "/data/vorn-local.db").c_str(), &other),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> taken{0};
  std::thread writer([&] {
    const std::string line(1000, 'y');
    for (int i = 0; i < 1000 && !stop; ++i) {
      log.AppendPaced(kApp, 1, line, stop);
      ++taken;
    }
  });
  std::this_thread::sleep_for(milliseconds(300));
  // Held at the bound: far fewer than the 1000 it tries to write.
  EXPECT_LT(taken.load(), 200);
  const auto began = Steady::now();
  log.Append(kApp, 1, "instance 1 stopped");
  // Held, it would wait for the store's busy timeout (5 s) at least.
  EXPECT_LT(Steady::now() - began, milliseconds(1000));
  stop = true;
  log.WakePaced();
  writer.join();
  EXPECT_LT(Steady::now() - began, milliseconds(2000));
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  log.Flush();
  auto tail = w_->store->RunLogTail(kApp, 10);
  ASSERT_TRUE(tail.ok());
  ASSERT_FALSE(tail.value.empty());
  EXPECT_EQ(tail.value.back().line, "instance 1 stopped");
}

}  // namespace
}  // namespace vorn::local
