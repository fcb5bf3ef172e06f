#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/fatal_signal.h"
#include "base/local_time.h"
#include "base/os.h"
#include "base/scope_guard.h"
#include "base/testing/scoped_time_zone.h"
#include "base/testing/scratch_tree.h"

namespace vorn {
namespace {

TEST(ReadWholeFileTest, ReadsEveryByteOrNamesTheFailure) {
  testing::ScratchTree tree;
  // Larger than one read, with bytes that text streams would mangle.
  std::string big(100000, 'x');
  big[0] = '\0';
  big[50000] = '\r';
  tree.File("big", big);
  tree.File("empty", "");
  tree.Dir("folder");
  struct Case {
    const char* name;
    const char* want;  // nullptr: the content of "big"
    std::string error;
  } cases[] = {
      {"big", nullptr, ""},
      {"empty", "", ""},
      {"missing", "",
       "open " + tree.Path("missing") + ": no such file or directory"},
      {"folder", "", "read " + tree.Path("folder") + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = ReadWholeFile(tree.Path(c.name));
    EXPECT_EQ(got.err.Text(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(got.value, c.want ? c.want : big);
    }
  }
}

TEST(ReadFilePiecesTest, HandsOverPiecesThatJoinToTheFile) {
  testing::ScratchTree tree;
  const std::string content(20000, 'y');
  tree.File("f", content);
  std::string joined;
  int pieces = 0;
  ASSERT_TRUE(ReadFilePieces(tree.Path("f"), [&](const char* p, size_t n) {
                joined.append(p, n);
                ++pieces;
              }).ok());
  EXPECT_EQ(joined, content);
  EXPECT_GT(pieces, 1);
}

TEST(ScopeGuardTest, RunsOnceOnLeavingUnlessDismissed) {
  int runs = 0;
  {
    ScopeGuard guard([&runs] { ++runs; });
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
  {
    ScopeGuard guard([&runs] { ++runs; });
    guard.Dismiss();
  }
  EXPECT_EQ(runs, 1);
  auto leave_early = [&runs](bool early) {
    ScopeGuard guard([&runs] { ++runs; });
    if (early) return;
    ++runs;
  };
  leave_early(true);
  EXPECT_EQ(runs, 2);
}

// In a child process: nested hooks each leave a mark on a pipe, innermost
// first, and the process still ends by the signal; an ignored signal stays
// ignored.
TEST(FatalSignalHookTest, ActionsRunInnermostFirstThenTheSignalEnds) {
  struct Case {
    int sig;
    bool ignored_before;
    const char* marks;
    int term_signal;  // 0: the child exits normally
  } cases[] = {
      {SIGTERM, false, "io", SIGTERM},
      {SIGINT, false, "io", SIGINT},
      {SIGHUP, false, "io", SIGHUP},
      {SIGHUP, true, "", 0},
  };
  static int mark_fd = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.sig) +
                 std::string(c.ignored_before ? " ign" : ""));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      mark_fd = fds[1];
      if (c.ignored_before) signal(c.sig, SIG_IGN);
      FatalSignalHook outer([](void*) { (void)!write(mark_fd, "o", 1); },
                            nullptr);
      FatalSignalHook inner([](void*) { (void)!write(mark_fd, "i", 1); },
                            nullptr);
      raise(c.sig);
      _exit(0);
    }
    close(fds[1]);
    std::string marks;
    char buf[16];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
      marks.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(marks, c.marks);
    if (c.term_signal != 0) {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), c.term_signal);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
}

TEST(LocalStampTest, LocalDateAndTimeInTheZoneRules) {
  const std::time_t t = 1704067199;  // 2023-12-31 23:59:59 UTC
  struct Case {
    const char* tz;
    StampParts parts;
    const char* want;
  } cases[] = {
      {"UTC0", StampParts::kDateAndTime, "2023/12/31 23:59:59"},
      {"JST-9", StampParts::kDateAndTime, "2024/01/01 08:59:59"},
      {"JST-9", StampParts::kDate, "2024/01/01"},
      {"IST-5:30", StampParts::kTime, "05:29:59"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    testing::ScopedTimeZone zone(c.tz);
    EXPECT_EQ(LocalStamp(t, c.parts), c.want);
  }
}

}  // namespace
}  // namespace vorn
