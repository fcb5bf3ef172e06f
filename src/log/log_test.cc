/*
 * Tests the logger of log.h from finished line back to call: what each header part looks like, how
 * values are joined and formatted, which levels are written and counted, and what fatal and panic
 * lines do afterwards. Most tests use a fixture whose logger writes into memory under a fixed
 * clock, so whole lines can be compared exactly. The process-wide logger writes to standard error
 * with a running clock, so its lines are matched by pattern in death tests. Many expectations
 * depend on the file and line of the log call itself.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace vorn::log::vlog {
namespace {

// Records every write; can be told to fail.
class RecordingWriter : public Writer {
 public:
  vorn::Error Write(std::string_view line) override {
    // Recorded before the failure is reported, so a failed write still counts in `writes`.
    writes.emplace_back(line);
    if (fail) return vorn::Error::Msg("disk full");
    return {};
  }
  std::vector<std::string> writes;
  bool fail = false;
};

// 2016-10-09 08:00:00.123456789 UTC.
std::chrono::system_clock::time_point FixedNow() {
  // The cast is needed because the system clock's tick may be coarser than a nanosecond. Lines
  // show six digits, cut and not rounded: .123456789 appears as .123456.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(1476000000123456789LL)));
}

// `w` is declared before `log` because the logger borrows it: members are destroyed in reverse
// order, so the writer outlives the logger. No zone is set, so times appear in UTC.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { log.SetClock(FixedNow); }
  std::string Only() {
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and cannot be used
    // in a function returning a string. The empty case is therefore handled before back().
    EXPECT_EQ(w.writes.size(), 1u);
    return w.writes.empty() ? "" : w.writes.back();
  }

  RecordingWriter w;
  Logger log{&w, "", kStdFlags};
};

// The call and __LINE__ must share one source line for the numbers to agree, hence the formatter
// is switched off around them.
TEST_F(LoggerTest, StdFlagsLine) {
  // clang-format off
  log.Info("hello", 42); const int line = __LINE__;
  // clang-format on
  EXPECT_EQ(Only(), "2016/10/09 08:00:00.123456 [INFO] log/log_test.cc:" +
                        std::to_string(line) + ": hello 42\n");
}

TEST_F(LoggerTest, HeaderParts) {
  // One location serves every case, so the expected file and line stay the same wherever Output is
  // called. A file part brings its own leading blank and trailing ": ", while a level tag alone
  // touches the message.
  const auto here = std::source_location::current();
  const std::string l = std::to_string(here.line());
  const std::string full = here.file_name();
  struct Case {
    int flags;
    std::string prefix;
    std::string_view id;
    int level;
    std::string want;
  } cases[] = {
      {0, "", "", kInfo, "msg\n"},
      {kDate, "", "", kInfo, "2016/10/09 msg\n"},
      {kTime, "", "", kInfo, "08:00:00 msg\n"},
      {kMicroseconds, "", "", kInfo, "08:00:00.123456 msg\n"},
      {kLevel, "", "", kWarn, "[WARN]msg\n"},
      {kLevel, "", "req1", kError, "[req1][ERROR]msg\n"},
      {kTime | kLevel, "p: ", "req1", kFatal, "p: 08:00:00 [req1][FATAL]msg\n"},
      {kLongFile, "", "", kInfo, " " + full + ":" + l + ": msg\n"},
      {kShortFile, "", "", kInfo, " log_test.cc:" + l + ": msg\n"},
      {kLongFile | kShortFile, "", "", kInfo, " log_test.cc:" + l + ": msg\n"},
      {kShortFile | kModule, "", "", kInfo,
       " log/log_test.cc:" + l + ": msg\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    w.writes.clear();
    log.SetFlags(c.flags);
    log.SetPrefix(c.prefix);
    // Even the kFatal case returns here: Output only writes, and the exit belongs to Emit.
    EXPECT_TRUE(log.Output(c.id, c.level, here, "msg").ok());
    EXPECT_EQ(Only(), c.want);
  }
}

// A newline is added only when the text does not already end in one, so extra newlines survive and
// an empty text still gives a line.
TEST_F(LoggerTest, NewlineHandling) {
  log.SetFlags(kLevel);
  EXPECT_TRUE(log.Output("", kInfo, {}, "ends\n").ok());
  EXPECT_TRUE(log.Output("", kInfo, {}, "").ok());
  EXPECT_TRUE(log.Output("", kInfo, {}, "two\n\n").ok());
  EXPECT_EQ(w.writes, (std::vector<std::string>{"[INFO]ends\n", "[INFO]\n",
                                                "[INFO]two\n\n"}));
}

TEST_F(LoggerTest, LevelFilteringAndCounting) {
  log.SetFlags(kLevel);
  log.Debug("hidden");
  log.Info("shown");
  log.Print("shown");
  log.Warn("w");
  EXPECT_EQ(w.writes.size(), 3u);
  // Counts are indexed by level and cover written lines only: the hidden debug line leaves 0, and
  // Info and Print share the info slot, giving 2.
  EXPECT_EQ(log.Stat(), (std::array<int64_t, kLevelCount>{0, 2, 1, 0, 0, 0}));

  log.SetOutputLevel(kDebug);
  log.Debugf("now %s", "shown");
  ASSERT_EQ(w.writes.size(), 4u);
  EXPECT_EQ(w.writes.back(), "[DEBUG]now shown\n");

  log.SetOutputLevel(kError);
  log.Infof("no");
  log.Warn("no");
  log.Error("yes");
  EXPECT_EQ(w.writes.size(), 5u);
  EXPECT_EQ(log.Stat(), (std::array<int64_t, kLevelCount>{1, 2, 1, 1, 0, 0}));
}

TEST_F(LoggerTest, OutputErrors) {
  w.fail = true;
  EXPECT_EQ(log.Output("", kInfo, {}, "x").Text(), "disk full");
  log.Info("ignored");  // the level operations drop the error
  EXPECT_EQ(w.writes.size(), 2u);
  w.writes.clear();
  // 6 is one past kFatal and would pass the level filter; -1 lies below the output level but must
  // still be an error, not a silent success.
  EXPECT_FALSE(log.Output("", 6, {}, "x").ok());
  EXPECT_FALSE(log.Output("", -1, {}, "x").ok());
  EXPECT_TRUE(w.writes.empty());
}

TEST(JoinTest, PrintAndLine) {
  const vorn::Error err = vorn::Error::Msg("bad");
  const std::string s = "str";
  // A blank appears only between two non-texts: 1 and 2, then the two errors. Errors count as
  // non-texts, while the char 'c' counts as a text.
  EXPECT_EQ(Sprint("a", 1, 2, "b", err, err, 'c', s), "a1 2bbad badcstr");
  EXPECT_EQ(Sprint(1, true, 2.5, vorn::Error()), "1 true 2.5 <nil>");
  EXPECT_EQ(Sprintln("a", 1, "b", 'c'), "a 1 b c\n");
  EXPECT_EQ(Sprintln(""), "\n");
  const char* null_text = nullptr;
  EXPECT_EQ(Sprint(null_text), "<nil>");
}

TEST(FormatTest, Conversions) {
  EXPECT_EQ(Sprintf("%d|%5s|%-4d|%x|%X|%o|%u", 7, "ab", 3, 255, 255u, 8, 9u),
            "7|   ab|3   |ff|FF|10|9");
  EXPECT_EQ(Sprintf("%lld %zu %ld", static_cast<int64_t>(-5), size_t{6}, 7L),
            "-5 6 7");
  // Hex uses the unsigned value of the argument's own width, so an int8_t of -1 gives ff and not
  // ffffffff. An unsigned argument stays unsigned even under %d.
  EXPECT_EQ(Sprintf("%x %d", static_cast<int8_t>(-1), UINT64_MAX),
            "ff 18446744073709551615");
  EXPECT_EQ(Sprintf("%.2f %e %g", 3.14159, 1500.0, 0.5),
            "3.14 1.500000e+03 0.5");
  EXPECT_EQ(Sprintf("%c%c %d", 'o', 107, 'A'), "ok 65");
  EXPECT_EQ(Sprintf("%t %v %v %.3s", false, 12, "x", std::string("abcdef")),
            "false 12 x abc");
  EXPECT_EQ(Sprintf("%s: %v", vorn::Error::Msg("e1"), vorn::Error()),
            "e1: <nil>");
  // Each star takes an integer argument ahead of the value: width 4 gives "   1", left-aligned
  // width 3 gives "2  ", and precision 2 cuts "xyz" to "xy".
  EXPECT_EQ(Sprintf("%*d|%-*d|%.*s", 4, 1, 3, 2, 2, "xyz"), "   1|2  |xy");
  EXPECT_EQ(Sprintf("100%% done"), "100% done");
}

// Exponent form starts at 1e6 and below 0.0001. All digits needed are kept: 1234567 keeps seven,
// where a plain %g would round to six.
TEST(FormatTest, FloatsAsValues) {
  struct {
    double v;
    const char* want;
  } cases[] = {{0.1, "0.1"},    {100000.0, "100000"},
               {1e6, "1e+06"},  {1234567.0, "1.234567e+06"},
               {1e-5, "1e-05"}, {0.0001, "0.0001"},
               {-2.5, "-2.5"},  {0.0, "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Sprint(c.v), c.want);
  }
}

TEST_F(LoggerTest, FamiliesJoinAsTheirNameSays) {
  log.SetFlags(0);
  log.Print("a", 1, 2);
  log.Println("a", 1, 2);
  log.Printf("%s-%d", "a", 1);
  log.Warnf("w%d", 2);
  log.Errorf("e%d", 3);
  EXPECT_EQ(w.writes, (std::vector<std::string>{"a1 2\n", "a 1 2\n", "a-1\n",
                                                "w2\n", "e3\n"}));
}

TEST_F(LoggerTest, PanicWritesThenThrows) {
  log.SetFlags(kLevel);
  try {
    log.Panic("bad", 1, 2);
    FAIL() << "Panic returned";
  } catch (const PanicError& e) {
    // The exception carries the message alone, without the header or the newline added on writing.
    EXPECT_STREQ(e.what(), "bad1 2");
  }
  EXPECT_THROW(log.Panicf("n=%d", 3), PanicError);
  EXPECT_THROW(log.Panicln("x"), PanicError);
  EXPECT_EQ(w.writes, (std::vector<std::string>{"[PANIC]bad1 2\n",
                                                "[PANIC]n=3\n", "[PANIC]x\n"}));
}

TEST_F(LoggerTest, StackTraces) {
  log.SetFlags(kLevel);
  log.SingleStack("here", 1);
  log.Stack("all");
  ASSERT_EQ(w.writes.size(), 2u);
  for (const std::string& s : w.writes) {
    SCOPED_TRACE(s);
    EXPECT_EQ(s.rfind("[ERROR]", 0), 0u);
    // Header, message and newlines come to at most 14 characters, so a longer line must contain a
    // trace.
    EXPECT_GT(s.size(), 20u);  // at least one frame
    EXPECT_EQ(s.back(), '\n');
  }
  EXPECT_EQ(w.writes[0].rfind("[ERROR]here1\n", 0), 0u);
}

TEST(StdTest, Defaults) {
  Logger& std_logger = Std();
  EXPECT_EQ(&std_logger, &Std());
  EXPECT_EQ(std_logger.Flags(), 119);
  EXPECT_EQ(std_logger.Prefix(), "");
  EXPECT_EQ(std_logger.Level.load(), kInfo);
}

// gtest runs each death statement in a child process, so neither the exit nor the changed output
// level reaches the other tests.
TEST(StdDeathTest, FatalExitsWithStatusOne) {
  EXPECT_EXIT(
      Fatalln("cannot read", "hosts"), ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} "
      "\\[FATAL\\] log/log_test\\.cc:[0-9]+: cannot read hosts\n$");
  EXPECT_EXIT(Std().Fatalf("code %d", 5), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] log/log_test\\.cc:[0-9]+: code 5\n$");
  // The fatal line is written even when the level hides it; the exit stays.
  EXPECT_EXIT(
      {
        SetOutputLevel(kFatal + 1);
        Std().Fatal("quiet");
      },
      ::testing::ExitedWithCode(1), "^$");
}

// Callers whose files lie elsewhere; #line gives them the path.
void CallerOutside(Logger& log) {
#line 1000 "/opt/build/widget.cc"
  log.Info("out");
}

// The log call must stay directly below its #line directive, because that next line is the one
// numbered 2000; anything put between them shifts the expected number.
void CallerUnderSrc(Logger& log) {
#line 2000 "/home/u/src/app/src/net/conn.cc"
  log.Info("in");
}

// With kModule the path is cut after the last src directory, so the nested one yields net/conn.cc;
// a path without src is shown whole. kShortFile alone keeps just the file name.
TEST_F(LoggerTest, FileShortening) {
  log.SetFlags(kShortFile | kModule);
  CallerOutside(log);
  CallerUnderSrc(log);
  log.SetFlags(kShortFile);
  CallerOutside(log);
  log.SetFlags(kLongFile);
  CallerUnderSrc(log);
  EXPECT_EQ(w.writes, (std::vector<std::string>{
                          " /opt/build/widget.cc:1000: out\n",
                          " net/conn.cc:2000: in\n",
                          " widget.cc:1000: out\n",
                          " /home/u/src/app/src/net/conn.cc:2000: in\n",
                      }));
}

}  // namespace
}  // namespace vorn::log::vlog
