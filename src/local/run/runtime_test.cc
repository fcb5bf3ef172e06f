// The instance runtimes against the real thing: processes of this machine,
// started from /bin/sh command lines and from the test app, read back
// through /proc; and containers on the machine's Docker peer, skipped when
// it does not run here.
#include "local/run/runtime.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/os.h"
#include "base/scope_guard.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "codec/codec.h"
#include "local/run/cgroups.h"
#include "local/run/container_runtime.h"
#include "local/run/engine_client.h"
#include "local/run/line_splitter.h"
#include "local/run/process_runtime.h"
#include "local/testing/proc.h"
#include "local/testing/test_app.h"

namespace vorn::local {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Long enough for anything that works; a fault shows as this wait ending.
constexpr std::chrono::milliseconds kPatience = 60s;

// The lines a sink got, and waiting for one of them.
class Lines {
 public:
  // The closure keeps a pointer to this object, so a Lines must outlive the instance that prints
  // to it. The tests declare it before the instance, which is therefore destroyed first.
  LineSink Sink() {
    return [this](bool err, std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      (err ? err_ : out_).emplace_back(line);
      cv_.notify_all();
    };
  }

  // Returns a copy made under the lock, so a test can look through the lines while the runtime's
  // thread still adds more.
  std::vector<std::string> Out() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }
  std::vector<std::string> Err() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

  /// Waits (at most kPatience) until a line of the stream equals `want`.
  bool WaitFor(bool err, const std::string& want) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is checked before the first wait, so a line that came earlier counts as well.
    // The whole line must match, not a part of it, and the result is false when the time runs out.
    return cv_.wait_for(lock, kPatience, [&] {
      const std::vector<std::string>& v = err ? err_ : out_;
      return std::find(v.begin(), v.end(), want) != v.end();
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> out_;
  std::vector<std::string> err_;
};

// A file that cannot be read gives its error text in angle brackets instead of failing, so that a
// comparison in a test shows the reason next to the value it wanted.
std::string ReadFile(const std::string& path) {
  Result<std::string> r = ReadWholeFile(path);
  return r.ok() ? r.value : "<" + r.err.Text() + ">";
}

// Reads the link itself without following it, which matters for targets such as "pipe:[123]" that
// are no paths. An error gives an empty string, so the comparison fails rather than throws.
std::string ReadLink(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

// The value of a "Name:\tvalue" line of /proc/<pid>/status.
std::string StatusField(pid_t pid, const std::string& name) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    // Searching backwards from position 0 can only match at the start of the line, which makes
    // this a prefix test. The colon keeps a name from matching a longer one that begins the same
    // way.
    if (line.rfind(name + ":", 0) == 0) {
      std::string v = line.substr(name.size() + 1);
      // Only leading blanks go; the tabs between several values stay, as the Uid check needs. For
      // a value of nothing but blanks the search gives npos, and the erase then empties the
      // string, which is what an empty Groups line comes to.
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return "<no " + name + ">";
}

// State and process group of a process from /proc/<pid>/stat; nullopt when
// it is gone.
struct ProcStat {
  char state;
  pid_t pgrp;
};
std::optional<ProcStat> StatOf(pid_t pid) {
  Result<std::string> s =
      ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (!s.ok()) return std::nullopt;
  // The command name stands in parentheses and may itself hold blanks and parentheses, so the
  // fields are counted from the last ")". For "42 (a) b) S 1 42" the rest after ") " is "S 1 42":
  // state, parent and process group.
  const size_t close = s.value.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(s.value.substr(close + 2));
  ProcStat st{};
  pid_t ppid = 0;
  in >> st.state >> ppid >> st.pgrp;
  return st;
}

// A zombie still has its /proc entry until its parent reaps it, so the entry alone does not mean
// that the process runs.
bool Alive(pid_t pid) {
  std::optional<ProcStat> st = StatOf(pid);
  return st && st->state != 'Z' && st->state != 'X';
}

// Processes of group `pgrp` that still run (zombies left out).
std::vector<pid_t> GroupMembers(pid_t pgrp) {
  std::vector<pid_t> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // /proc also holds entries that are no processes, such as "self" or "meminfo"; std::stoi would
    // throw on those.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    // A process can end between the listing and this read. StatOf then gives nullopt and the
    // process is left out.
    std::optional<ProcStat> st = StatOf(pid);
    if (st && st->pgrp == pgrp && st->state != 'Z' && st->state != 'X') {
      found.push_back(pid);
    }
  }
  return found;
}

// Polls `done` every 10 ms for at most kPatience.
bool Eventually(const std::function<bool()>& done) {
  // The steady clock keeps a change of the wall clock from cutting the wait short or drawing it
  // out. The condition is checked at least once, and once more after each sleep, before the
  // deadline is looked at.
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// This process's children, zombies among them.
std::set<pid_t> Children() {
  std::set<pid_t> pids;
  // The kernel lists children by the thread that created them, so every thread of this process is
  // asked. A list that cannot be read comes back as "<...>", from which no number can be parsed,
  // and adds nothing.
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::istringstream in(ReadFile(t.path().string() + "/children"));
    pid_t pid;
    while (in >> pid) pids.insert(pid);
  }
  return pids;
}

// A GET of the app at 127.0.0.1:port.
httplib::Result Get(int port, const std::string& path,
                    const httplib::Headers& headers = {}) {
  // The result is false when no response came at all, so callers check it before they look at the
  // status. The timeouts turn an app that hangs into such a failure after about ten seconds.
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(10);
  client.set_read_timeout(10);
  return client.Get(path, headers);
}

// A folder for the instances' files, removed afterwards.
class TempDir : public vorn::testing::TempDir {
 public:
  TempDir() : vorn::testing::TempDir("runtime_test") {}
  /// Writes `name` and returns its path.
  std::string File(const std::string& name, const std::string& content,
                   int mode) const {
    WriteFile(name, content, mode);
    return Path(name);
  }
};

// The host ids the tests' apps get, far from the range's start so that
// they meet no id a running vorn-local may have handed out.
uint32_t TestHostId(const std::string& app) {
  // An app that is not in the table gets the one fallback id, so two unlisted apps would share a
  // user. A test that needs apps kept apart has to use names listed here.
  static const std::map<std::string, uint32_t> ids = {
      {"shop", 2100000001}, {"alpha", 2100000002}, {"beta", 2100000003}};
  const auto it = ids.find(app);
  return it == ids.end() ? 2100000009 : it->second;
}

ProcessRuntimeOptions TestOptions() {
  ProcessRuntimeOptions o;
  o.host_id_of = [](const std::string& app) -> Result<uint32_t> {
    return TestHostId(app);
  };
  // The process id keeps the groups of test runs side by side apart. The cgroup test looks for
  // exactly this name in the group's path.
  o.cgroup_scope = "vorn-local-test-" + std::to_string(::getpid());
  return o;
}

// Skips a test of limits on a machine whose cgroups cannot be written,
// saying which controller is absent or read-only.
#define SKIP_WITHOUT_CGROUPS()                                           \
  if (MachineCgroupHome().mode == kLimitsNone) {                         \
    GTEST_SKIP() << "no cgroups here: " << MachineCgroupHome().why_none; \
  }

// Each test gets a fresh folder and a fresh runtime. The folder is declared first, so it is still
// there while the runtime is being destroyed.
class ProcessRuntimeTest : public ::testing::Test {
 protected:
  InstanceLaunch Launch(std::vector<std::string> argv) const {
    InstanceLaunch launch;
    launch.app = "shop";
    // The app, version and index set here come back in the expected environments, group names and
    // greetings of the tests below, so a change here has to be made there too.
    launch.version = 7;
    launch.index = 2;
    launch.release_dir = dir_.path();
    launch.argv = std::move(argv);
    launch.env = {{"PATH", "/usr/bin:/bin"}};
    launch.port = FreeLoopbackPort();
    return launch;
  }
  InstanceLaunch Shell(const std::string& script) const {
    return Launch({"/bin/sh", "-c", script});
  }

  // The instance of `launch`, its lines going to `lines`; fails the test
  // when it does not start. Destroying it ends the process.
  std::unique_ptr<RunningInstance> Start(const InstanceLaunch& launch,
                                         Lines& lines) {
    // This function returns a value, which rules out an ASSERT. It records the failure and hands
    // back the null pointer of a failed start, which is why the callers check for null before they
    // use the instance.
    Result<std::unique_ptr<RunningInstance>> r =
        runtime_.Start(launch, lines.Sink());
    EXPECT_TRUE(r.ok()) << r.err.Text();
    return std::move(r.value);
  }

  TempDir dir_;
  ProcessRuntime runtime_{TestOptions()};
};

// Plants four things in the test process that a careless fork and exec would pass on, starts the
// test app, and then reads from /proc what the child really has: environment, program, working
// folder, descriptors, process group, signal masks and, as root, its ids.
TEST_F(ProcessRuntimeTest, ChildGetsOnlyWhatItsLaunchGives) {
  // What the test process has that must not reach the instance: a
  // variable, a descriptor without close-on-exec, a blocked SIGTERM and an
  // ignored SIGPIPE (as vorn-local has them).
  vorn::testing::ScopedEnv leak{{"VORN_RUNTIME_TEST_LEAK", "1"}};
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &old_mask);
  struct sigaction ign {
  }, old_pipe{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  // The guard also runs when an ASSERT leaves the test early. Otherwise the blocked SIGTERM and
  // the ignored SIGPIPE would stay with every later test in this process.
  ScopeGuard restore([&] {
    ::close(leaked);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
  });

  // The static test app: no loader opens anything before it reports
  // the descriptors it got, and it runs on steadily once it listens.
  InstanceLaunch launch = Launch({VORN_TEST_APP});
  // PORT and VORN_APP are set wrongly on purpose: the expected map below has the launch's port and
  // "shop" in their place. EMPTY shows that a variable without a value is passed on and not
  // dropped.
  launch.env = {{"PATH", "/usr/bin:/bin"},
                {"SHOW_FDS", "1"},
                {"EMPTY", ""},
                {"PORT", "1"},
                {"VORN_APP", "someone else"}};
  Lines lines;
  std::unique_ptr<RunningInstance> inst = Start(launch, lines);
  ASSERT_NE(inst, nullptr);
  // Once the app reports that it listens, the exec is certainly over, so what /proc shows from
  // here on belongs to the app and not to the child as it was before.
  ASSERT_TRUE(
      lines.WaitFor(false, "listening on " + std::to_string(launch.port)));
  const pid_t pid = inst->pid();
  const std::string proc = "/proc/" + std::to_string(pid);
  EXPECT_EQ(inst->Describe(), "pid " + std::to_string(pid));
  EXPECT_EQ(lines.Out().front(), "descriptors 0 1 2");

  const bool root = ::geteuid() == 0;
  std::map<std::string, std::string> want = {
      {"PATH", "/usr/bin:/bin"},
      {"SHOW_FDS", "1"},
      {"EMPTY", ""},
      {"PORT", std::to_string(launch.port)},
      {"VORN_APP", "shop"},
      {"VORN_VERSION", "7"},
      {"VORN_INSTANCE", "2"}};
  // As root the runtime replaces HOME, USER and LOGNAME with values made from the app's name, so
  // these can be compared exactly.
  if (root) {
    want["HOME"] = "/run/vorn-local/shop/home";
    want["USER"] = want["LOGNAME"] = "vorn-shop";
  }
  std::map<std::string, std::string> got = testing::ProcEnviron(pid);
  if (!root) {
    // vorn-local's own user's, whatever they are.
    EXPECT_EQ(got.count("HOME") + got.count("USER") + got.count("LOGNAME"), 3u);
    got.erase("HOME");
    got.erase("USER");
    got.erase("LOGNAME");
  }
  EXPECT_EQ(got, want);
  // The exe link names the resolved file, so a symbolic link in the test app's path has to be
  // resolved before the two are compared.
  EXPECT_EQ(ReadLink(proc + "/exe"),
            std::filesystem::canonical(VORN_TEST_APP).string());
  // As root the instance sees its release, read-only, at a path of its
  // app's own in a mount namespace of its own, since its user cannot reach
  // the real one.
  EXPECT_EQ(ReadLink(proc + "/cwd"),
            root ? ReleaseMountPoint("shop") : dir_.path());
  EXPECT_EQ(ReleaseMountPoint("shop"), "/run/vorn-local/shop/release");
  // The marker is written to the real folder after the start and read through the child's working
  // folder. Finding it shows that the instance sees the release itself and not a copy made when it
  // started.
  std::ofstream(dir_.path() + "/marker") << "here";
  std::ifstream marker(proc + "/cwd/marker");
  std::string seen;
  std::getline(marker, seen);
  EXPECT_EQ(seen, "here");

  EXPECT_EQ(ReadLink(proc + "/fd/0"), "/dev/null");
  const std::string out = ReadLink(proc + "/fd/1");
  const std::string err = ReadLink(proc + "/fd/2");
  EXPECT_THAT(out, StartsWith("pipe:"));
  EXPECT_THAT(err, StartsWith("pipe:"));
  // Two different pipes are what lets the runtime tell the streams apart; on one shared pipe the
  // lines would arrive mixed and unmarked.
  EXPECT_NE(out, err);

  // The instance leads a process group of its own, so a signal sent to the group reaches its
  // children too, but not this test process.
  EXPECT_EQ(::getpgid(pid), pid);
  // These masks are hexadecimal with one bit per signal, so all zeros means that nothing is
  // blocked or ignored. The SIGTERM and SIGPIPE set above would each show as a bit.
  EXPECT_EQ(StatusField(pid, "SigBlk"), "0000000000000000");
  EXPECT_EQ(StatusField(pid, "SigIgn"), "0000000000000000");
  if (root) {
    const std::string id = std::to_string(TestHostId("shop"));
    // The kernel prints four ids on this line: real, effective, saved and file system. All four
    // have to be the app's, since a saved id of 0 would let the process become root again.
    const std::string ids = id + "\t" + id + "\t" + id + "\t" + id;
    EXPECT_EQ(StatusField(pid, "Uid"), ids);
    EXPECT_EQ(StatusField(pid, "Gid"), ids);
    EXPECT_EQ(StatusField(pid, "Groups"), "");
    EXPECT_EQ(StatusField(pid, "NoNewPrivs"), "1");
  }
}

TEST_F(ProcessRuntimeTest, LinesReachTheSinkPerStream) {
  const std::string limit(LineSplitter::kMaxLine, 'x');
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> out;
    std::vector<std::string> err;
  };
  std::vector<std::string> counted;
  for (int i = 1; i <= 20000; ++i) counted.push_back(std::to_string(i));
  // With pieces of 16 KiB, the 40000 bytes give two pieces of 16384 and a last one of 7232. The
  // line that fills one piece exactly must not be followed by an empty line, and the text after
  // the last line break still counts as a line.
  const std::vector<Case> cases = {
      {"both streams",
       "echo one; echo oops >&2; echo two",
       {"one", "two"},
       {"oops"}},
      {"last lines without a break",
       "printf 'a\\nlast'; printf 'e\\nelast' >&2",
       {"a", "last"},
       {"e", "elast"}},
      {"empty lines", "printf '\\n\\nx\\n'", {"", "", "x"}, {}},
      {"a long line cut into pieces",
       "head -c 40000 /dev/zero | tr '\\0' x; echo; echo after",
       {limit, limit, std::string(40000 - 2 * limit.size(), 'x'), "after"},
       {}},
      {"a line exactly as long as a piece",
       "head -c " + std::to_string(limit.size()) +
           " /dev/zero | tr '\\0' x; echo; echo y",
       {limit, "y"},
       {}},
      // More than a pipe holds, printed by a process that ends right away.
      {"all of a large output", "seq 1 20000", counted, {}},
      {"no output", "true", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own Lines, so that no output of an earlier script can meet the expectation
    // of a later one.
    Lines lines;
    std::unique_ptr<RunningInstance> inst = Start(Shell(c.script), lines);
    ASSERT_NE(inst, nullptr);
    // Wait returns an optional, so the comparison with 0 fails for another status and also for
    // nullopt, which is what a timeout gives.
    ASSERT_EQ(inst->Wait(kPatience), 0);
    // Wait's end promises every line, so no waiting for them here.
    EXPECT_EQ(lines.Out(), c.out);
    EXPECT_EQ(lines.Err(), c.err);
  }
}

TEST_F(ProcessRuntimeTest, ExitStatusOrSignal) {
  struct Case {
    const char* script;
    int status;
  };
  // In the last two cases the shell signals itself through $$, so the leader ends by the signal
  // and not by an exit. SIGKILL is 9, which makes the expected status 137.
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -KILL $$", 128 + SIGKILL},
      {"kill -USR1 $$", 128 + SIGUSR1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Lines lines;
    std::unique_ptr<RunningInstance> inst = Start(Shell(c.script), lines);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->Wait(kPatience), c.status);
    // Once ended, it stays ended, and signals go nowhere.
    inst->Terminate();
    inst->Kill();
    EXPECT_EQ(inst->Wait(0ms), c.status);
  }
}

TEST_F(ProcessRuntimeTest, TestAppCrashes) {
  // The variable is added to the PATH that Launch has set. The app then reports on standard error
  // and exits with 3, and the exact comparisons show that no line strayed into the other stream.
  InstanceLaunch launch = Launch({VORN_TEST_APP});
  launch.env["CRASH"] = "1";
  Lines lines;
  std::unique_ptr<RunningInstance> inst = Start(launch, lines);
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(inst->Wait(kPatience), 3);
  EXPECT_THAT(lines.Err(), ElementsAre("crashing"));
  EXPECT_THAT(lines.Out(), ElementsAre());
}

TEST_F(ProcessRuntimeTest, TerminateFromAnotherThreadEndsIt) {
  Lines lines;
  std::unique_ptr<RunningInstance> inst =
      Start(Launch({"/bin/sleep", "600"}), lines);
  ASSERT_NE(inst, nullptr);
  // A Wait of zero only looks, and nullopt here shows that the instance runs before anything is
  // done to end it.
  EXPECT_EQ(inst->Wait(0ms), std::nullopt);
  // The waiter may or may not be inside Wait yet when the signal is sent. Either order must give
  // 143, which is 128 plus SIGTERM's 15, and the wait must not hold up Terminate, which comes from
  // yet another thread.
  auto waited =
      std::async(std::launch::async, [&inst] { return inst->Wait(kPatience); });
  std::thread([&inst] { inst->Terminate(); }).join();
  EXPECT_EQ(waited.get(), 128 + SIGTERM);
}

TEST_F(ProcessRuntimeTest, IgnoredTerminateThenKill) {
  InstanceLaunch launch = Launch({VORN_TEST_APP});
  launch.env["IGNORE_TERM"] = "1";
  Lines lines;
  std::unique_ptr<RunningInstance> inst = Start(launch, lines);
  ASSERT_NE(inst, nullptr);
  // The test waits for the app to be up, so that the SIGTERM does not reach a process that is
  // still starting and has not yet arranged to ignore it.
  ASSERT_TRUE(
      lines.WaitFor(false, "listening on " + std::to_string(launch.port)));
  inst->Terminate();
  // The signal was pending before kill() returned; an app that answers
  // afterwards has had it, and lives on.
  httplib::Result r = Get(launch.port, "/");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(inst->Wait(0ms), std::nullopt);
  inst->Kill();
  EXPECT_EQ(inst->Wait(kPatience), 128 + SIGKILL);
}

TEST_F(ProcessRuntimeTest, GroupThatOutlivesItsLeaderIsEnded) {
  struct Case {
    const char* name;
    const char* script;
  };
  // Both leaders exit with 5 and leave a background process that has inherited the pipes. In the
  // first case the pipes stay open with nothing to read, so their end never comes by itself; in
  // the second there is always more to read.
  const Case cases[] = {
      {"a sleeping grandchild holds the pipes",
       "/bin/sleep 600 & echo $! >&2; exit 5"},
      {"a grandchild keeps printing",
       "(while :; do echo spam; done) & echo $! >&2; exit 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    std::unique_ptr<RunningInstance> inst = Start(Shell(c.script), lines);
    ASSERT_NE(inst, nullptr);
    const pid_t pid = inst->pid();
    // The leader's status has to be reported although the pipes are still held open. A runtime
    // that waited for their end before it did anything about the group would never get here.
    ASSERT_EQ(inst->Wait(kPatience), 5);
    // The grandchild's pid, on standard error: what it prints itself goes
    // to standard output.
    const std::vector<std::string> err = lines.Err();
    ASSERT_EQ(err.size(), 1u);
    const pid_t grandchild = std::stoi(err.front());
    // Polled, because an orphaned process is reaped by whichever process has adopted it, and that
    // can be a moment after the kill.
    EXPECT_TRUE(Eventually([&] { return !Alive(grandchild); }));
    EXPECT_TRUE(Eventually([&] { return GroupMembers(pid).empty(); }));
  }
}

TEST_F(ProcessRuntimeTest, StartErrorsLeaveNothingRunning) {
  // A file that is no program, and that an instance sees where the host
  // does (its /tmp is its own).
  const std::string text = "/etc/passwd";
  struct Case {
    const char* name;
    InstanceLaunch launch;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no such program", Launch({"/nonexistent/prog", "x"}),
       "cannot start /nonexistent/prog: No such file or directory"},
      {"not a program", Launch({text}),
       "cannot start " + text + ": Permission denied"},
      {"a relative path", Launch({"sleep", "1"}),
       "cannot start sleep: the program's path is not absolute"},
      {"no command line", Launch({}),
       "cannot start an instance: no command line"},
  };
  // The program exists here and only the folder is absent, so the error has to name the chdir and
  // its path. A message about the program alone would send the reader looking in the wrong place.
  cases.push_back({"no working folder", Launch({"/bin/true"}),
                   "cannot start /bin/true: chdir " + dir_.path() +
                       "/missing: No such file or directory"});
  cases.back().launch.release_dir = dir_.path() + "/missing";
  cases.push_back({"a variable name with =", Launch({"/bin/true"}),
                   "cannot start /bin/true: invalid variable name \"A=B\""});
  cases.back().launch.env["A=B"] = "x";
  // The length is given explicitly, because a string made from the literal alone would end at the
  // NUL and hold just "a". Since exec takes C strings, such an argument would reach the program
  // cut short if it were not refused.
  cases.push_back({"a NUL in an argument",
                   Launch({"/bin/echo", std::string("a\0b", 3)}),
                   "cannot start /bin/echo: an argument holds a NUL byte"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared with the same listing after the failed start. Zombies appear in it as well, so
    // equal sets mean that the child of the attempt is neither running nor waiting to be reaped.
    const std::set<pid_t> before = Children();
    Lines lines;
    Result<std::unique_ptr<RunningInstance>> r =
        runtime_.Start(c.launch, lines.Sink());
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.value, nullptr);
    EXPECT_EQ(r.err.Text(), c.want);
    // The failed child was reaped, not left as a zombie or a process.
    EXPECT_EQ(Children(), before);
  }
}

TEST_F(ProcessRuntimeTest, DestroyingEndsAndReaps) {
  Lines lines;
  // The exec turns the shell itself into the second sleep, so the group has a leader and one more
  // member, both of which would run for ten minutes if left alone.
  std::unique_ptr<RunningInstance> inst =
      Start(Shell("/bin/sleep 600 & exec /bin/sleep 600"), lines);
  ASSERT_NE(inst, nullptr);
  const pid_t pid = inst->pid();
  inst.reset();
  // An answer of 0 would mean that the leader still runs, and its pid that it was a zombie until
  // now. Only -1 with ECHILD shows that the destructor has both ended and reaped it.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(Eventually([&] { return GroupMembers(pid).empty(); }));
}

TEST_F(ProcessRuntimeTest, InstancesStartAndEndSideBySide) {
  constexpr int kCount = 8;
  Lines lines[kCount];
  std::vector<std::thread> threads;
  std::optional<int> status[kCount];
  for (int i = 0; i < kCount; ++i) {
    // Each thread writes only to its own slot of the arrays, so these need no lock, while all of
    // them share one runtime. The loop variable is captured by value, since it moves on while the
    // threads run.
    threads.emplace_back([&, i] {
      InstanceLaunch launch = Shell("echo $VORN_INSTANCE; sleep 0.1");
      launch.index = i + 1;
      Result<std::unique_ptr<RunningInstance>> r =
          runtime_.Start(launch, lines[i].Sink());
      // A start that fails leaves this slot at nullopt, and the check after the join reports it
      // with the instance's number.
      if (r.ok()) status[i] = r.value->Wait(kPatience);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i + 1);
    // The exact list shows that the instances' outputs were not mixed: the third, say, has printed
    // "3" and nothing else.
    EXPECT_EQ(status[i], 0);
    EXPECT_THAT(lines[i].Out(), ElementsAre(std::to_string(i + 1)));
  }
}

// The folder of an instance's group in `controller` ("memory"; ignored for
// v2's one hierarchy): its home's folder and the last two segments of the
// group /proc/<pid>/cgroup names, the runtime's scope and the instance.
std::string GroupFolderOf(pid_t pid, const std::string& controller) {
  const CgroupHome& home = MachineCgroupHome();
  const bool v2 = home.mode == kLimitsCgroup2;
  std::string dir;
  // Under v2 the name is not compared, as one folder serves all controllers; under v1 the folder
  // whose controller has the wanted name is taken.
  for (const CgroupHome::Controller& c : home.dirs) {
    if (v2 || c.name == controller) dir = c.dir;
  }
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/cgroup"));
  std::string line;
  while (std::getline(in, line)) {
    const size_t a = line.find(':');
    const size_t b = line.find(':', a + 1);
    // A line reads "id:controllers:path". Commas are put around the list so that a whole name is
    // matched: ",cpu," is found in ",cpu,cpuacct," but not in ",cpuset,". The v2 line, "0::/path",
    // has no names and becomes ",,".
    const std::string names = "," + line.substr(a + 1, b - a - 1) + ",";
    if (v2 ? names != ",,"
           : names.find("," + controller + ",") == std::string::npos) {
      continue;
    }
    const std::string path = line.substr(b + 1);
    // The inner search finds the last slash and the outer one the slash before it, so
    // "/user/scope/shop-2-x" gives "/scope/shop-2-x". What comes before is already part of the
    // home's folder.
    return dir + path.substr(path.rfind('/', path.rfind('/') - 1));
  }
  return "<no " + controller + " group>";
}

TEST_F(ProcessRuntimeTest, EachInstanceHasCgroupsWithItsLimits) {
  SKIP_WITHOUT_CGROUPS();
  InstanceLaunch launch = Launch({"/bin/sleep", "600"});
  // The kernel's files show these in its own units: 256 MiB is 268435456 bytes, and two CPUs are
  // 200000 microseconds of running time in each period of 100000.
  launch.limits = {.cpus = 2, .memory_bytes = 256ull << 20};
  Lines lines;
  std::unique_ptr<RunningInstance> inst = Start(launch, lines);
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(inst->Describe(), "pid " + std::to_string(inst->pid()));
  std::vector<std::string> groups;
  if (MachineCgroupHome().mode == kLimitsCgroup2) {
    const std::string g = GroupFolderOf(inst->pid(), "");
    groups.push_back(g);
    EXPECT_EQ(ReadFile(g + "/memory.max"), "268435456\n");
    EXPECT_EQ(ReadFile(g + "/cpu.max"), "200000 100000\n");
    EXPECT_EQ(ReadFile(g + "/pids.max"), "1024\n");
  } else {
    const std::string memory = GroupFolderOf(inst->pid(), "memory");
    const std::string cpu = GroupFolderOf(inst->pid(), "cpu");
    const std::string pids = GroupFolderOf(inst->pid(), "pids");
    groups = {memory, cpu, pids};
    EXPECT_EQ(ReadFile(memory + "/memory.limit_in_bytes"), "268435456\n");
    // This file exists only where the kernel accounts for swap. Its limit covers memory and swap
    // together, so a value equal to the memory limit leaves the instance no swap to escape into.
    if (std::filesystem::exists(memory + "/memory.memsw.limit_in_bytes")) {
      EXPECT_EQ(ReadFile(memory + "/memory.memsw.limit_in_bytes"),
                "268435456\n");
    }
    EXPECT_EQ(ReadFile(cpu + "/cpu.cfs_quota_us"), "200000\n");
    EXPECT_EQ(ReadFile(cpu + "/cpu.cfs_period_us"), "100000\n");
    EXPECT_EQ(ReadFile(pids + "/pids.max"), "1024\n");
  }
  for (const std::string& g : groups) {
    SCOPED_TRACE(g);
    // Made under this process's own group, in the runtime's scope.
    EXPECT_NE(
        g.find("/vorn-local-test-" + std::to_string(::getpid()) + "/shop-2-"),
        std::string::npos);
    EXPECT_THAT(ReadFile(g + "/cgroup.procs"),
                HasSubstr(std::to_string(inst->pid())));
  }
  inst->Kill();
  EXPECT_EQ(inst->Wait(kPatience), 128 + SIGKILL);
  // Checked without polling: the groups are gone by the time Wait reports the end. A group can be
  // removed only when no process is left in it, so this also says that the instance is gone
  // completely.
  for (const std::string& g : groups) EXPECT_FALSE(std::filesystem::exists(g));
}

// The limits of the default flavor, M0C1.
constexpr InstanceLimits kDefaultFlavor{.cpus = 1, .memory_bytes = 512 << 20};

// Runs `argv` as an instance of `launch`'s app with `limits` to its end;
// its status, and its output in `lines`.
std::optional<int> RunToEnd(Runtime& runtime, InstanceLaunch launch,
                            std::vector<std::string> argv,
                            InstanceLimits limits, Lines& lines,
                            std::string* cause = nullptr) {
  // The launch was taken by value, so the caller's one stays as it is and can be used for another
  // run.
  launch.argv = std::move(argv);
  launch.limits = limits;
  Result<std::unique_ptr<RunningInstance>> r =
      runtime.Start(launch, lines.Sink());
  EXPECT_TRUE(r.ok()) << r.err.Text();
  if (!r.ok()) return std::nullopt;
  std::optional<int> status = r.value->Wait(kPatience);
  // The cause is read after Wait, as EndCause has a meaning only once the end was reported. The
  // instance is destroyed when this function returns, so a caller that wants the cause has to ask
  // for it here.
  if (cause != nullptr) *cause = r.value->EndCause();
  return status;
}

// What one app may do to another's process and files, tried from inside
// the second app: all of it refused. The first holds a secret in its
// environment and its memory, and its release sits where the builder puts
// releases (a private data folder, the release its app's own).
TEST_F(ProcessRuntimeTest, AppsCannotReachEachOthersProcessesOrFiles) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "instances are isolated only when vorn-local is root";
  }
  SKIP_WITHOUT_CGROUPS();
  const std::string data = dir_.path() + "/data";
  for (const char* app : {"alpha", "beta"}) {
    const std::string release = data + "/releases/" + app + "/1";
    std::filesystem::create_directories(release);
    dir_.WriteFile(std::string("data/releases/") + app + "/1/app.txt",
                   "private to " + std::string(app), 0600);
    // Both the folder and the file are given to the app's own id. Together with the modes 0700 and
    // 0600 this leaves no way in for another app's user, so each refusal below can come from
    // ordinary file permissions.
    for (const std::string& p : {release, release + "/app.txt"}) {
      ASSERT_EQ(::chown(p.c_str(), TestHostId(app), TestHostId(app)), 0);
    }
    ::chmod(release.c_str(), 0700);
  }
  ::chmod(data.c_str(), 0700);

  // The shell expands the variable into one of its own, prints "up" and then becomes the sleep,
  // which keeps the environment. Waiting for "up" ensures that the process is there to be tried
  // before the second app starts.
  InstanceLaunch victim = Launch({"/bin/sh", "-c",
                                  "SECRET=\"in memory $SECRET_DB_PASSWORD\"; "
                                  "echo up; exec /bin/sleep 600"});
  victim.app = "alpha";
  victim.release_dir = data + "/releases/alpha/1";
  victim.env["SECRET_DB_PASSWORD"] = "hunter2";
  Lines victim_lines;
  std::unique_ptr<RunningInstance> held = Start(victim, victim_lines);
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(victim_lines.WaitFor(false, "up"));
  const std::string pid = std::to_string(held->pid());

  // Each attempt prints one line, and any exception counts as refused; the division by zero only
  // raises one for a pid that is not listed. Signal 0 delivers nothing and just asks whether it
  // could. The last attempt is the control: the process finds itself in /proc, so the other's
  // absence there is not due to an empty or unreadable /proc.
  const std::string probe = R"PY(
import ctypes, os, sys
pid = int(sys.argv[1])
def attempt(name, action):
    try:
        result = action()
        print(name + ": allowed" + ("" if result is None else " " + repr(result)[:40]))
    except Exception as e:
        print(name + ": refused")
libc = ctypes.CDLL(None, use_errno=True)
def ptrace():
    if libc.ptrace(16, pid, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "ptrace")
attempt("read its environ", lambda: open("/proc/%d/environ" % pid, "rb").read())
attempt("read its memory", lambda: open("/proc/%d/mem" % pid, "rb").read(1))
attempt("ptrace it", ptrace)
attempt("signal it", lambda: os.kill(pid, 0))
attempt("list its release", lambda: os.listdir(sys.argv[2]))
attempt("read its release file", lambda: open(sys.argv[2] + "/app.txt").read())
attempt("list its mounted release", lambda: os.listdir(sys.argv[3]))
attempt("see it in /proc", lambda: None if str(pid) in os.listdir("/proc") else 1 / 0)
attempt("see itself in /proc", lambda: None if str(os.getpid()) in os.listdir("/proc") else 1 / 0)
)PY";
  // The command line is left empty because RunToEnd sets it. Only the app and the release differ
  // from the defaults, which gives the probe the second app's user.
  InstanceLaunch attacker = Launch({});
  attacker.app = "beta";
  attacker.release_dir = data + "/releases/beta/1";
  Lines lines;
  // The status has to be 0 as well: a probe that could not run would print nothing, and its error
  // output is shown with the failure.
  ASSERT_EQ(RunToEnd(runtime_, attacker,
                     {"/usr/bin/python3", "-c", probe, pid,
                      data + "/releases/alpha/1", ReleaseMountPoint("alpha")},
                     kDefaultFlavor, lines),
            0)
      << ::testing::PrintToString(lines.Err());
  EXPECT_THAT(
      lines.Out(),
      ElementsAre("read its environ: refused", "read its memory: refused",
                  "ptrace it: refused", "signal it: refused",
                  "list its release: refused", "read its release file: refused",
                  "list its mounted release: refused",
                  "see it in /proc: refused", "see itself in /proc: allowed"));
  EXPECT_EQ(held->Wait(0ms), std::nullopt);  // untouched
}

// Runtimes that want to know who they are, and threads, at the default
// flavor: a passwd entry of their own, a HOME they can write, and no
// address-space limit in the way.
TEST_F(ProcessRuntimeTest, NodeAndThreadedPythonRunAtTheDefaultFlavor) {
  SKIP_WITHOUT_CGROUPS();
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::vector<std::string> out;
  };
  // The 40 threads all wait on one event, so they are alive together when they are counted, and
  // the main thread makes 41. Writing the note fails with an exception, and so with another
  // status, when HOME is not writable.
  const std::string python = R"PY(
import getpass, os, threading
stop = threading.Event()
threads = [threading.Thread(target=stop.wait) for _ in range(40)]
for t in threads: t.start()
print("%d threads" % threading.active_count())
with open(os.path.join(os.environ["HOME"], "note"), "w") as f: f.write("x")
print(getpass.getuser())
stop.set()
)PY";
  // userInfo looks the process's user id up in the password database and throws when there is no
  // entry, so printing the name tests the entry and not just a variable. The second line is "true"
  // when a folder could be made in the temporary directory.
  const std::string node =
      "const os = require('os'); console.log(os.userInfo().username); "
      "console.log(require('fs').mkdtempSync(os.tmpdir() + '/n').length > 0)";
  const Case cases[] = {
      {"python3 with 40 threads",
       {"/usr/bin/python3", "-c", python},
       {"41 threads", "vorn-shop"}},
      {"node", {"/usr/bin/node", "-e", node}, {"vorn-shop", "true"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (::access(c.argv[0].c_str(), X_OK) != 0) {
      // A missing interpreter is recorded as a failure and not skipped, and the loop goes on, so
      // that the other one is still tested.
      ADD_FAILURE() << c.argv[0]
                    << " is missing (scripts/setup.sh installs it)";
      continue;
    }
    Lines lines;
    EXPECT_EQ(RunToEnd(runtime_, Launch({}), c.argv, kDefaultFlavor, lines), 0)
        << ::testing::PrintToString(lines.Err());
    // Without root the instance runs as the user who runs the tests, so the name cannot be known
    // here; the status of 0 is checked either way.
    if (::geteuid() == 0) {
      EXPECT_EQ(lines.Out(), c.out);
    }
  }
}

TEST_F(ProcessRuntimeTest, MemoryLimitHoldsAcrossProcessesAndNamesItself) {
  SKIP_WITHOUT_CGROUPS();
  // Three processes of 100 MiB each in an instance of 256 MiB: one of them
  // is killed, and the parent ends when it sees that.
  const std::string script = R"PY(
import os, sys, time
for _ in range(3):
    if os.fork() == 0:
        block = bytearray(100 << 20)
        for i in range(0, len(block), 4096): block[i] = 1
        print("holding", flush=True)
        time.sleep(600)
        os._exit(0)
pid, status = os.wait()
print("a child ended by signal %d" % os.WTERMSIG(status), flush=True)
sys.exit(1)
)PY";
  Lines lines;
  std::string cause;
  EXPECT_EQ(RunToEnd(runtime_, Launch({}), {"/usr/bin/python3", "-c", script},
                     {.cpus = 1, .memory_bytes = 256 << 20}, lines, &cause),
            1);
  const std::vector<std::string> out = lines.Out();
  EXPECT_THAT(out, ::testing::Contains("a child ended by signal 9"));
  // Three children would need 300 MiB, more than the 256 MiB of the instance, so at most two can
  // get as far as this line. That shows that the limit covers the processes together and not each
  // one alone.
  EXPECT_LE(std::count(out.begin(), out.end(), "holding"), 2);
  EXPECT_EQ(cause, "killed by the memory limit (256 MiB)");
}

TEST_F(ProcessRuntimeTest, ProcessLimitCountsThreads) {
  SKIP_WITHOUT_CGROUPS();
  // Small stacks keep 2000 threads from running into a memory limit before the one on their
  // number. The count starts at 1 for the main thread, and the failed start ends the loop with a
  // RuntimeError. os._exit leaves without joining the threads, which would wait for ever.
  const std::string script = R"PY(
import os, threading
threading.stack_size(256 << 10)
stop = threading.Event()
count = 1
try:
    while count < 2000:
        threading.Thread(target=stop.wait).start()
        count += 1
except RuntimeError:
    pass
print(count, flush=True)
os._exit(0)
)PY";
  Lines lines;
  ASSERT_EQ(RunToEnd(runtime_, Launch({}), {"/usr/bin/python3", "-c", script},
                     kDefaultFlavor, lines),
            0)
      << ::testing::PrintToString(lines.Err());
  ASSERT_EQ(lines.Out().size(), 1u);
  const int threads = std::stoi(lines.Out().front());
  EXPECT_LE(threads, static_cast<int>(kPidsPerCpu));
  // The count may stay a little below the limit, by up to 15, but not far below it, which would
  // mean that something else had stopped the threads first.
  EXPECT_GT(threads, static_cast<int>(kPidsPerCpu) - 16);
}

TEST_F(ProcessRuntimeTest, DaemonisedProcessesEndWithTheInstance) {
  SKIP_WITHOUT_CGROUPS();
  // A new session and a double fork: out of the instance's process group
  // and no child of its leader.
  Lines lines;
  std::unique_ptr<RunningInstance> inst =
      Start(Shell("/usr/bin/setsid /bin/sh -c '/bin/sleep 600 & echo $! >&2'; "
                  "exec /bin/sleep 600"),
            lines);
  ASSERT_NE(inst, nullptr);
  ASSERT_TRUE(Eventually([&] { return !lines.Err().empty(); }));
  const pid_t daemon = std::stoi(lines.Err().front());
  ASSERT_TRUE(Alive(daemon));
  // With a group id of its own, the daemon is not reached by a signal to the instance's process
  // group, so its end below has to come about in another way.
  EXPECT_NE(StatOf(daemon)->pgrp, inst->pid());
  inst->Terminate();
  EXPECT_EQ(inst->Wait(kPatience), 128 + SIGTERM);
  // Not polled: when Wait reports the end, the daemon has to be gone already.
  EXPECT_FALSE(Alive(daemon));
}

TEST_F(ProcessRuntimeTest, WithoutCgroupsRootStartsNothingOthersRunUnlimited) {
  // Stands in for a machine without usable cgroups. The options hold a pointer to it, so it is
  // declared before the runtime and outlives it.
  CgroupHome none;
  none.why_none = "no cgroup v1 pids controller";
  ProcessRuntimeOptions options = TestOptions();
  options.cgroups = &none;
  ProcessRuntime runtime(options);
  EXPECT_EQ(runtime.limits_mode(), kLimitsNone);
  Lines lines;
  Result<std::unique_ptr<RunningInstance>> r =
      runtime.Start(Launch({"/bin/true"}), lines.Sink());
  // As root the start is refused and the error carries the reason given above. Another user's
  // instance does start, and its description says that it runs without limits and why.
  if (::geteuid() == 0) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err.Text(),
              "cannot start /bin/true: set up cgroups: no cgroup v1 pids "
              "controller");
  } else {
    ASSERT_TRUE(r.ok()) << r.err.Text();
    EXPECT_THAT(r.value->Describe(),
                HasSubstr(", no limits: no cgroup v1 pids controller"));
  }
}

// Not root and without cgroups, a daemonised process still ends with its
// instance: it comes back to the subreaper vorn-local and is killed there.
// Run in a child of the test that gives up root (the runtime is a process
// of nobody's then), which reports by its exit status.
TEST(ProcessRuntimeUnprivileged, DaemonsComeBackAndEndWithTheirInstance) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to become another user for the test";
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // A failed gtest check in here would not reach the parent's result, so each step that fails
  // leaves with a status of its own. _exit skips the exit handlers and buffers inherited from the
  // parent, which would otherwise run twice.
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    // The order matters: dropping the groups and changing the group id need root, so they come
    // before the user id is given up. Setting the real, effective and saved id together leaves no
    // way back to root.
    if (::setgroups(0, nullptr) != 0 ||
        ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(10);
    }
    CgroupHome none;
    none.why_none = "none for the test";
    ProcessRuntimeOptions options;
    options.cgroups = &none;
    ProcessRuntime runtime(options);
    InstanceLaunch launch;
    launch.app = "shop";
    launch.index = 3;
    // The root folder is one that the unprivileged user can enter, which may not hold for a
    // temporary folder made by root.
    launch.release_dir = "/";
    launch.argv = {"/bin/sh", "-c",
                   "/usr/bin/setsid /bin/sh -c '/bin/sleep 600 & echo $! >&2'; "
                   "exec /bin/sleep 600"};
    launch.env = {{"PATH", "/usr/bin:/bin"}};
    Lines lines;
    Result<std::unique_ptr<RunningInstance>> r =
        runtime.Start(launch, lines.Sink());
    if (!r.ok()) ::_exit(11);
    if (r.value->Describe().find("no limits: none for the test") ==
        std::string::npos) {
      ::_exit(12);
    }
    if (!Eventually([&] { return !lines.Err().empty(); })) ::_exit(13);
    const pid_t daemon = std::stoi(lines.Err().front());
    // Its parent is gone: it came back to this process, not to init.
    if (!Eventually([&] {
          std::istringstream in(
              ReadFile("/proc/" + std::to_string(daemon) + "/stat"));
          std::string line;
          std::getline(in, line);
          // Read from behind the last ")" for the same reason as in StatOf; the second field there
          // is the parent's pid. It changes only when the inner shell has exited, so the check is
          // repeated until then.
          std::istringstream fields(line.substr(line.rfind(')') + 2));
          char state = 0;
          pid_t parent = 0;
          fields >> state >> parent;
          return parent == ::getpid();
        })) {
      ::kill(daemon, SIGKILL);
      ::_exit(14);
    }
    r.value->Terminate();
    if (r.value->Wait(kPatience) != 128 + SIGTERM) ::_exit(15);
    // Killed and reaped: not even a zombie is left.
    const bool gone = ::kill(daemon, 0) != 0 && errno == ESRCH;
    // A signal 0 sent to a zombie succeeds, so ESRCH above means that the process was reaped too.
    // When it does live on, it is killed here so that a failed test leaves no sleep behind.
    if (!gone) ::kill(daemon, SIGKILL);
    ::_exit(gone ? 0 : 16);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that crashed has no exit status to read, so this is checked before the status is
  // compared.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10 drop root, 11 start, 12 describe, 13 daemon's pid, 14 its "
         "parent, 15 the end, 16 the daemon lives on";
}

TEST(CgroupHomeParse, FindsEachControllersOwnGroup) {
  // Stands in for the file system, so that the parser is tested without regard to this machine's
  // cgroups. Two files exist, and a read of anything else is an error. The first lists the
  // controllers of the v2 case; the second is empty and gives the v2 mount of the mixed case no
  // controllers.
  auto read = [](const std::string& path) -> Result<std::string> {
    if (path == "/sys/fs/cgroup/app.slice/vorn.service/cgroup.controllers") {
      return std::string("cpuset cpu io memory pids\n");
    }
    if (path == "/sys/fs/cgroup/unified/cgroup.subtree_control") {
      return std::string("\n");
    }
    return Error::Msg("absent");
  };
  constexpr char kV1Mounts[] =
      "36 27 0:32 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
      "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup "
      "cgroup rw,cpu,cpuacct\n"
      "40 36 0:36 /process_api /sys/fs/cgroup/memory rw - cgroup cgroup "
      "rw,memory\n"
      "44 36 0:40 / /sys/fs/cgroup/pids rw - cgroup cgroup rw,pids\n"
      "42 36 0:38 / /sys/fs/cgroup/freezer rw - cgroup cgroup rw,freezer\n"
      "46 36 0:42 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n";
  // To be read with the mounts above. The memory mount shows the subtree /process_api, so that
  // prefix is taken off the process's /process_api/ba7b and the folder is
  // /sys/fs/cgroup/memory/ba7b. The cpu mount shows the whole tree, so /user is simply appended.
  constexpr char kV1Self[] =
      "8:pids:/\n4:memory:/process_api/ba7b\n2:cpu,cpuacct:/user\n"
      "6:freezer:/\n0::/\n";
  struct Case {
    const char* name;
    std::string mountinfo;
    std::string self;
    std::string mode;
    std::vector<std::string> dirs;  // "name=dir"
  };
  // The v2 case expects the parent of the process's own group, app.slice and not
  // app.slice/vorn.service. The last case lacks one needed controller, and then no folders are
  // given at all, not the two that were found.
  const Case cases[] = {
      {"v1, co-mounted and nested groups",
       kV1Mounts,
       kV1Self,
       kLimitsCgroup1,
       {"memory=/sys/fs/cgroup/memory/ba7b",
        "cpu=/sys/fs/cgroup/cpu,cpuacct/user", "pids=/sys/fs/cgroup/pids",
        "freezer=/sys/fs/cgroup/freezer"}},
      {"v2 with the three controllers: beside its own group",
       "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       "0::/app.slice/vorn.service\n",
       kLimitsCgroup2,
       {"unified=/sys/fs/cgroup/app.slice"}},
      {"v1 without pids",
       "37 36 0:33 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
       "40 36 0:36 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
       "4:memory:/\n1:cpu:/\n",
       kLimitsNone,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CgroupHome home = ParseCgroupHome(c.mountinfo, c.self, read);
    EXPECT_EQ(home.mode, c.mode);
    std::vector<std::string> dirs;
    for (const CgroupHome::Controller& d : home.dirs) {
      dirs.push_back(d.name + "=" + d.dir);
    }
    EXPECT_EQ(dirs, c.dirs);
    if (c.mode == kLimitsNone) {
      // The reason has to name the controller that is absent, since this text is what a failed
      // start or an instance's description shows.
      EXPECT_THAT(home.why_none, HasSubstr("pids"));
    }
  }
}

TEST_F(ProcessRuntimeTest, TestAppAnswersOnItsPort) {
  InstanceLaunch launch = Launch({VORN_TEST_APP});
  launch.env["GREETING"] = "hi there";
  // Zero would mean that no port could be had, and the requests below would then fail for a reason
  // that has nothing to do with the runtime.
  ASSERT_GT(launch.port, 0);
  Lines lines;
  std::unique_ptr<RunningInstance> inst = Start(launch, lines);
  ASSERT_NE(inst, nullptr);
  ASSERT_TRUE(
      lines.WaitFor(false, "listening on " + std::to_string(launch.port)));
  httplib::Result r = Get(launch.port, "/some/path", {{"X-Probe", "1"}});
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body,
            "hello from shop instance 2 version 7 greeting hi there\n");
  EXPECT_THAT(r->get_header_value("X-Seen-Headers"), HasSubstr("x-probe"));
  // The response and the printed line travel separate ways, so the line may arrive after the
  // response and is waited for.
  EXPECT_TRUE(lines.WaitFor(false, "request GET /some/path"));
  inst->Terminate();
  EXPECT_EQ(inst->Wait(kPatience), 128 + SIGTERM);
}

TEST(FreeLoopbackPort, CanBeListenedOn) {
  const int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Binding succeeds only if the helper has closed its own socket, so this checks that it hands
  // over a port it no longer holds.
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr),
            0)
      << std::strerror(errno);
}

// ---------------------------------------------------------------- engine

TEST(EngineAddress, Forms) {
  struct Case {
    const char* host;
    const char* socket_path;
    const char* tcp_host;
    int port;
    const char* error;  // a part of the error, or null
  };
  // Either the socket path or the host and port are filled in, and the others stay empty or 0. The
  // brackets around an IPv6 address are taken off and a slash at the end is accepted. 99999 is a
  // number but lies above 65535, so it is refused as a port.
  const Case cases[] = {
      {"", "/var/run/docker.sock", "", 0, nullptr},
      {"unix:///tmp/d.sock", "/tmp/d.sock", "", 0, nullptr},
      {"tcp://127.0.0.1:2375", "", "127.0.0.1", 2375, nullptr},
      {"tcp://[::1]:2375/", "", "::1", 2375, nullptr},
      {"unix://relative.sock", "", "", 0, "not absolute"},
      {"tcp://127.0.0.1", "", "", 0, "want tcp://host:port"},
      {"tcp://127.0.0.1:99999", "", "", 0, "bad port"},
      {"http://127.0.0.1:2375", "", "", 0, "want unix:///path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Result<engine::Address> a = engine::ParseAddress(c.host);
    if (c.error != nullptr) {
      EXPECT_THAT(a.err.Text(), HasSubstr(c.error));
      // The error also repeats the address as it was given, so that a reader can tell which
      // setting is meant.
      EXPECT_THAT(a.err.Text(), HasSubstr(c.host));
      continue;
    }
    ASSERT_TRUE(a.ok()) << a.err.Text();
    EXPECT_EQ(a.value.socket_path, c.socket_path);
    EXPECT_EQ(a.value.host, c.tcp_host);
    EXPECT_EQ(a.value.port, c.port);
  }
}

TEST(EngineImageRef, SplitsTagsAndDigests) {
  struct Case {
    const char* ref;
    const char* repository;
    const char* tag;
    const char* registry;
  };
  // In the second reference the only colon stands before the last slash, so it belongs to the port
  // and the tag falls back to "latest". A first part counts as a registry when it looks like a
  // host, as "localhost" does but "library" does not. A digest takes the tag's place, without the
  // "@".
  const Case cases[] = {
      {"127.0.0.1:5055/vorn/app:7", "127.0.0.1:5055/vorn/app", "7",
       "127.0.0.1:5055"},
      {"127.0.0.1:5055/vorn/app", "127.0.0.1:5055/vorn/app", "latest",
       "127.0.0.1:5055"},
      {"busybox", "busybox", "latest", "docker.io"},
      {"library/busybox:1", "library/busybox", "1", "docker.io"},
      {"localhost/a@sha256:abc", "localhost/a", "sha256:abc", "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    const engine::ImageRef r = engine::SplitImage(c.ref);
    EXPECT_EQ(r.repository, c.repository);
    EXPECT_EQ(r.tag, c.tag);
    EXPECT_EQ(engine::RegistryOf(c.ref), c.registry);
  }
}

TEST(EngineRegistryAuth, IsUrlSafeBase64OfTheLogin) {
  // This password makes standard base64 hold "+" and "/".
  const std::string auth =
      engine::RegistryAuth("tricky", "~~~\?\?\?>>>", "r:1");
  EXPECT_EQ(auth.find_first_of("+/"), std::string::npos);
  Result<std::string> json = codec::Base64Decode(auth, codec::kBase64Url);
  ASSERT_TRUE(json.ok()) << json.err.Text();
  // Both sides are compared as JSON values, so the order of the keys and the spacing in the
  // encoded text do not matter.
  EXPECT_EQ(nlohmann::json::parse(json.value),
            nlohmann::json({{"username", "tricky"},
                            {"password", "~~~\?\?\?>>>"},
                            {"serveraddress", "r:1"}}));
}

TEST(EngineProgress, StopsAtTheFirstError) {
  struct Case {
    std::vector<std::string> pieces;
    const char* error;  // null: none
  };
  // The second case splits one message over two pieces, so Feed has to keep the unfinished part;
  // there the text of "error" is preferred to that of "errorDetail". The third has no line break
  // at its end, so it can be complete only when Finish is called.
  const Case cases[] = {
      {{"{\"status\":\"Pulling\"}\r\n{\"status\":\"Done\"}\r\n"}, nullptr},
      {{"{\"status\":\"a\"}\r\n{\"errorDetail\":{\"message\":\"denied\"},",
        "\"error\":\"denied: nope\"}\r\n"},
       "denied: nope"},
      {{"{\"errorDetail\":{\"message\":\"only detail\"}}"}, "only detail"},
      {{"not json\n"}, "unreadable progress message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pieces.front());
    engine::ProgressStream p;
    for (const std::string& piece : c.pieces) p.Feed(piece);
    const Error err = p.Finish();
    if (c.error == nullptr) {
      EXPECT_TRUE(err.ok()) << err.Text();
    } else {
      EXPECT_THAT(err.Text(), HasSubstr(c.error));
    }
  }
}

TEST(ContainerRuntimeNoEngine, ErrorNamesTheAddress) {
  TempDir dir;
  // Nothing listens on a port that was just found free, so a connection to it is refused at once,
  // which gives the second case its exact error text.
  const int free_port = FreeLoopbackPort();
  ASSERT_GT(free_port, 0);
  struct Case {
    std::string host;
    std::string want;
  };
  const Case cases[] = {
      {"unix://" + dir.path() + "/none.sock",
       "cannot start 127.0.0.1:1/vorn/app:1: no Docker Engine at unix://" +
           dir.path() + "/none.sock: No such file or directory"},
      {"tcp://127.0.0.1:" + std::to_string(free_port),
       "cannot start 127.0.0.1:1/vorn/app:1: no Docker Engine at "
       "tcp://127.0.0.1:" +
           std::to_string(free_port) + ": Connection refused"},
      {"ftp://x",
       "cannot start 127.0.0.1:1/vorn/app:1: invalid Docker host "
       "\"ftp://x\": want unix:///path or tcp://host:port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // The runtime is made without complaint even for an address it cannot use; the error comes
    // from Start, which names the image and the engine's address together.
    ContainerRuntime runtime({.docker_host = c.host, .owner = ""});
    InstanceLaunch launch;
    launch.app = "app";
    launch.image = "127.0.0.1:1/vorn/app:1";
    Lines lines;
    Result<std::unique_ptr<RunningInstance>> r =
        runtime.Start(launch, lines.Sink());
    EXPECT_EQ(r.err.Text(), c.want);
    EXPECT_EQ(r.value, nullptr);
  }
}

// The Docker Engine and registry of tests/docker-peer; the test image is
// loaded, pushed, and its local tag removed, so that Start must pull it.
class ContainerRuntimeTest : public ::testing::Test {
 protected:
  static std::string Env(const char* name) {
    // getenv gives a null pointer for a variable that is not set, which a std::string must not be
    // made from.
    const char* v = std::getenv(name);
    return v == nullptr ? "" : v;
  }

  void SetUp() override {
    docker_host_ = Env("DOCKER_HOST");
    const std::string unix_prefix = "unix://";
    // Only a Unix socket counts as the peer. A DOCKER_HOST of the tcp form skips these tests, as
    // does a socket path that does not exist.
    if (docker_host_.rfind(unix_prefix, 0) != 0 ||
        ::access(docker_host_.c_str() + unix_prefix.size(), F_OK) != 0 ||
        Env("DOCKERPEER_REGISTRY").empty()) {
      GTEST_SKIP() << "no Docker peer: DOCKER_HOST is unset or its socket is "
                      "absent, or DOCKERPEER_REGISTRY is unset (start "
                      "tests/docker-peer/start-peer.sh as root and export "
                      "what it prints)";
    }
    Result<engine::Address> a = engine::ParseAddress(docker_host_);
    ASSERT_TRUE(a.ok()) << a.err.Text();
    // From here on the address has a text, and TearDown takes that as the sign that there is an
    // engine to clean up. It also runs after a skip, when the address is still empty.
    address_ = a.value;
    user_ = Env("DOCKERPEER_REGISTRY_USER");
    password_ = Env("DOCKERPEER_REGISTRY_PASSWORD");
    // Names of this run only, so that runs side by side keep apart.
    app_ = "rt" + std::to_string(::getpid());
    image_ = Env("DOCKERPEER_REGISTRY") + "/vorn-runtime-test/" + app_ + ":1";
    Result<std::string> id =
        testing::LoadTestImage(docker_host_, VORN_TEST_APP, image_);
    ASSERT_TRUE(id.ok()) << id.err.Text();
    // Set after the load has worked and before the push, so that a failed push still gets the
    // image removed in TearDown.
    loaded_ = true;
    Error pushed =
        testing::PushTestImage(docker_host_, image_, user_, password_);
    ASSERT_TRUE(pushed.ok()) << pushed.Text();
    ASSERT_EQ(Request("DELETE", "/images/" + image_).status, 200);
  }

  void TearDown() override {
    // Whatever an instance left (it should leave nothing), and the image.
    if (address_.text.empty()) return;
    engine::Reply list = Request(
        "GET", "/containers/json?all=1&filters=" +
                   engine::QueryEscape(
                       "{\"label\":[\"org.vorn-local.app=" + app_ + "\"]}"));
    // Parsing without exceptions gives a discarded value for a bad body. That is no array, so the
    // loop is passed over and the image is still removed.
    nlohmann::json j = nlohmann::json::parse(list.body, nullptr, false);
    if (j.is_array()) {
      for (const nlohmann::json& c : j) {
        Request("DELETE", "/containers/" + c.value("Id", std::string("none")) +
                              "?force=1");
      }
    }
    if (loaded_) Request("DELETE", "/images/" + image_ + "?force=1");
  }

  engine::Reply Request(const std::string& method, const std::string& path) {
    engine::Call c;
    c.method = method;
    c.path = std::string(engine::kApi) + path;
    Result<engine::Reply> r = engine::Send(address_, c);
    // A call that did not get through fails the test here, but the function still returns, since
    // it is also used for the cleanup.
    EXPECT_TRUE(r.ok()) << r.err.Text();
    return r.value;
  }

  InstanceLaunch Launch() const {
    InstanceLaunch launch;
    launch.app = app_;
    launch.version = 9;
    launch.index = 3;
    launch.image = image_;
    launch.registry_user = user_;
    launch.registry_password = password_;
    launch.port = FreeLoopbackPort();
    return launch;
  }

  std::string docker_host_;
  engine::Address address_;
  std::string user_;
  std::string password_;
  std::string app_;
  std::string image_;
  bool loaded_ = false;
};

TEST_F(ContainerRuntimeTest, PulledImageAnswersOnItsPortAndEnds) {
  ContainerRuntime runtime({.docker_host = docker_host_, .owner = ""});
  InstanceLaunch launch = Launch();
  // The app's own VORN_APP has to lose against the launch's: the greeting below carries the real
  // app's name.
  launch.env = {{"GREETING", "from a container"}, {"VORN_APP", "not this"}};
  launch.limits = {.cpus = 1, .memory_bytes = 256ull << 20};
  Lines lines;
  Result<std::unique_ptr<RunningInstance>> r =
      runtime.Start(launch, lines.Sink());
  ASSERT_TRUE(r.ok()) << r.err.Text();
  std::unique_ptr<RunningInstance> inst = std::move(r.value);
  EXPECT_EQ(inst->pid(), 0);
  ASSERT_THAT(inst->Describe(), StartsWith("container "));
  // "container " has ten characters, so what is left is the id shortened to 12 digits. The engine
  // accepts such a prefix in place of the full id in the requests below.
  const std::string id = inst->Describe().substr(10);
  EXPECT_EQ(id.size(), 12u);

  ASSERT_TRUE(
      lines.WaitFor(false, "listening on " + std::to_string(launch.port)));
  httplib::Result got = Get(launch.port, "/x", {{"X-Probe", "1"}});
  ASSERT_TRUE(got) << httplib::to_string(got.error());
  EXPECT_EQ(got->body, "hello from " + app_ +
                           " instance 3 version 9 greeting from a container\n");
  EXPECT_THAT(got->get_header_value("X-Seen-Headers"), HasSubstr("x-probe"));
  EXPECT_TRUE(lines.WaitFor(false, "request GET /x"));

  const engine::Reply inspect = Request("GET", "/containers/" + id + "/json");
  ASSERT_EQ(inspect.status, 200) << inspect.body;
  const nlohmann::json c = nlohmann::json::parse(inspect.body);
  // The engine puts a slash before the name. After the app and the index come eight hexadecimal
  // digits, so the exact name cannot be known beforehand and only its form is checked.
  EXPECT_THAT(c["Name"].get<std::string>(),
              ::testing::MatchesRegex("/vorn-" + app_ + "-3-[0-9a-f]{8}"));
  EXPECT_EQ(c["Config"]["Labels"]["org.vorn-local.app"], app_);
  EXPECT_EQ(c["Config"]["Labels"]["org.vorn-local.instance"], "3");
  EXPECT_EQ(c["HostConfig"]["NetworkMode"], "host");
  EXPECT_EQ(c["HostConfig"]["Memory"], 256 << 20);
  // The engine counts CPUs in billionths, so one CPU is 1000000000; the memory limit is in bytes.
  EXPECT_EQ(c["HostConfig"]["NanoCpus"], 1000000000);

  EXPECT_EQ(inst->Wait(0ms), std::nullopt);
  inst->Terminate();
  EXPECT_EQ(inst->Wait(kPatience), 128 + SIGTERM);
  // The container can still be inspected until the instance is destroyed, so the 404 below is
  // asked for after this.
  inst.reset();
  EXPECT_EQ(Request("GET", "/containers/" + id + "/json").status, 404);
}

TEST_F(ContainerRuntimeTest, DestroyingRemovesARunningContainer) {
  ContainerRuntime runtime({.docker_host = docker_host_, .owner = ""});
  InstanceLaunch launch = Launch();
  Lines lines;
  Result<std::unique_ptr<RunningInstance>> r =
      runtime.Start(launch, lines.Sink());
  ASSERT_TRUE(r.ok()) << r.err.Text();
  const std::string id = r.value->Describe().substr(10);
  ASSERT_TRUE(
      lines.WaitFor(false, "listening on " + std::to_string(launch.port)));
  // Destroys the instance while it still runs, without Terminate or Wait. The check that follows
  // does not poll, so the removal must be over when the destructor returns.
  r.value.reset();
  EXPECT_EQ(Request("GET", "/containers/" + id + "/json").status, 404);
  // The result of a request that could not connect is false. The app must no longer answer on its
  // port, which it would if only the container's record had gone.
  EXPECT_FALSE(Get(launch.port, "/"));
}

TEST_F(ContainerRuntimeTest, CrashShowsOnStandardError) {
  ContainerRuntime runtime({.docker_host = docker_host_, .owner = ""});
  InstanceLaunch launch = Launch();
  launch.env = {{"CRASH", "1"}};
  Lines lines;
  Result<std::unique_ptr<RunningInstance>> r =
      runtime.Start(launch, lines.Sink());
  ASSERT_TRUE(r.ok()) << r.err.Text();
  EXPECT_EQ(r.value->Wait(kPatience), 3);
  // The same expectations as for a process instance: the status, the one line on standard error
  // and nothing on standard output are the same for both kinds.
  EXPECT_THAT(lines.Err(), ElementsAre("crashing"));
  EXPECT_THAT(lines.Out(), ElementsAre());
}

TEST_F(ContainerRuntimeTest, RefusedPullLeavesNoContainer) {
  ContainerRuntime runtime({.docker_host = docker_host_, .owner = ""});
  InstanceLaunch launch = Launch();
  launch.registry_password = "wrong";
  Lines lines;
  Result<std::unique_ptr<RunningInstance>> r =
      runtime.Start(launch, lines.Sink());
  // Only the beginning is compared, because the rest of the message is worded by the engine or the
  // registry.
  EXPECT_THAT(r.err.Text(), StartsWith("cannot start " + image_ + ": pull: "));
  const engine::Reply list = Request(
      "GET", "/containers/json?all=1&filters=" +
                 engine::QueryEscape(
                     "{\"label\":[\"org.vorn-local.app=" + app_ + "\"]}"));
  // With all=1 a container that was created but never started would be listed too, so the empty
  // array shows that a failed pull has left nothing behind.
  EXPECT_EQ(nlohmann::json::parse(list.body), nlohmann::json::array());
}

}  // namespace
}  // namespace vorn::local
