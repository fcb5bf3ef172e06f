/*
 * Checks small helpers for letter case, quoting, UTF-8, durations, file reading, scope guards,
 * signals, local time, paths and display text against fixed inputs and results. The table-driven
 * tests loop over rows and name the current one with SCOPED_TRACE; a failed EXPECT lets the loop
 * go on, while a failed ASSERT leaves the whole test. What would change the process itself, such
 * as dying by a signal or setting TZ, happens in a forked child that reports through a pipe. The
 * parent closes its write end, reads to the end and then reaps the child.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/duration.h"
#include "base/fatal_signal.h"
#include "base/local_time.h"
#include "base/os.h"
#include "base/quote.h"
#include "base/scope_guard.h"
#include "base/shown_text.h"
#include "base/terminal_text.h"
#include "base/testing/scratch_tree.h"
#include "base/testing/zone_rules.h"
#include "base/utf8.h"
#include "base/working_folder.h"

namespace vorn {
namespace {

// Only A-Z change, whatever the locale: a byte of a UTF-8 sequence or of
// Latin-1 stays as it is.
TEST(AsciiTest, OnlyTheLettersAToZChange) {
  // The bytes @ [ ` { sit directly outside A-Z and a-z, so the second row catches a range that is
  // one too wide. In the third row the literal is split because a hex escape swallows every hex
  // digit after it, and B is one.
  struct Case {
    const char* in;
    const char* lower;
  } cases[] = {
      {"HTTP://Host.Example", "http://host.example"},
      {"az@[`{", "az@[`{"},
      {"\xC3\x84"
       "B\xC4",
       "\xC3\x84"
       "b\xC4"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(AsciiLower(c.in), c.lower);
    EXPECT_TRUE(AsciiEqualFold(c.in, c.lower));
  }
  // These two bytes differ by 0x20, just as A and a do, so a fold that merely set that bit would
  // wrongly call them equal.
  EXPECT_FALSE(AsciiEqualFold("\xC4", "\xE4"));
  EXPECT_FALSE(AsciiEqualFold("abc", "ab"));
  // Evaluated by the compiler, so the comparison has to stay usable in constant expressions.
  static_assert(AsciiEqualFold("LocalHost", "localhost"));
}

// The same texts in each style, as each part of the tool has always
// written them.
TEST(QuoteTest, EachStyleKeepsItsEscapes) {
  using S = QuoteStyle;
  struct Case {
    std::string in;
    S style;
    std::string want;
  } cases[] = {
      {"plain", S::kCommandWord, "\"plain\""},
      {"plain", S::kLiteral, "\"plain\""},
      {"plain", S::kFormHeader, "\"plain\""},
      {"say \"hi\"\\", S::kCommandWord, R"("say \"hi\"\\")"},
      {"say \"hi\"\\", S::kLiteral, R"("say \"hi\"\\")"},
      {"say \"hi\"\\", S::kFormHeader, R"("say \"hi\"\\")"},
      {"a\nb\tc\x01\a\x7f", S::kCommandWord, R"("a\nb\tc\x01\x07\x7f")"},
      {"a\nb\tc\x01\a\x7f", S::kLiteral, R"("a\nb\tc\x01\a\x7f")"},
      {"a\nb", S::kFormHeader, "\"a\nb\""},
      {"caf\xc3\xa9", S::kLiteral, "\"caf\xc3\xa9\""},
      {"bad\xff\xc3", S::kLiteral, R"("bad\xff\xc3")"},
      {"bad\xff\xc3", S::kCommandWord, "\"bad\xff\xc3\""},
      {"over\xc0\xaf sur\xed\xa0\x80", S::kLiteral,
       R"("over\xc0\xaf sur\xed\xa0\x80")"},
      {"csi\xc2\x9b"
       "2J nel\xc2\x85 nbsp\xc2\xa0",
       S::kLiteral, "\"csi\\u009b2J nel\\u0085 nbsp\xc2\xa0\""},
      {"csi\xc2\x9b", S::kCommandWord, "\"csi\xc2\x9b\""},
      {"", S::kLiteral, "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in, c.style), c.want);
  }
  struct LetterCase {
    char in;
    const char* want;
  } letters[] = {{'x', "'x'"},
                 {'\'', R"('\'')"},
                 {'\\', R"('\\')"},
                 {'\x1b', R"('\x1b')"},
                 {'\x7f', R"('\x7f')"}};
  for (const LetterCase& c : letters) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(QuoteChar(c.in), c.want);
  }
}

// Well-formed sequences only; every other start reads as no character.
TEST(DecodeUtf8Test, WellFormedOrNothing) {
  // Length 0 with code 0 means no character, for empty input as well as malformed input. Only the
  // front of the text counts: the x after the two-byte sequence in the second row is not included
  // in the length of 2.
  struct Case {
    std::string in;
    size_t length;
    char32_t code;
  } cases[] = {
      {"A", 1, U'A'},
      {"\xc3\xa9x", 2, U'\u00e9'},
      {"\xe2\x82\xac", 3, U'\u20ac'},
      {"\xf0\x9f\x98\x80", 4, U'\U0001f600'},
      {"\xf4\x8f\xbf\xbf", 4, U'\U0010ffff'},
      {"\xc2\x80", 2, 0x80},
      {"", 0, 0},
      {"\x80", 0, 0},              // a lone continuation byte
      {"\xc1\xbf", 0, 0},          // overlong
      {"\xe0\x9f\xbf", 0, 0},      // overlong
      {"\xed\xa0\x80", 0, 0},      // a surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xe2\x82", 0, 0},  // cut short
      {"\xe2(\xac", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const Utf8Char got = DecodeUtf8(c.in);
    EXPECT_EQ(got.length, c.length);
    // Compared as plain integers, so a failure prints code numbers.
    EXPECT_EQ(static_cast<uint32_t>(got.code), static_cast<uint32_t>(c.code));
  }
}

// Each style as the tool has always shown it: the push summary's unit
// letters and the upload's clock face.
TEST(FormatDurationTest, EachStyleKeepsItsForm) {
  using std::chrono::nanoseconds;
  constexpr int64_t kSecond = 1'000'000'000;
  // For 3723000000001 ns the seconds part is the remainder after whole minutes, 3.000000001, and
  // the 62 minutes left split into 1h2m. The smallest int64 has no positive counterpart in its own
  // type, so its row checks that the magnitude is taken unsigned. On the clock face fractions are
  // dropped, hours run past 24 (90061 s is 25:01:01) and a negative span shows as zero.
  struct Case {
    int64_t ns;
    DurationStyle style;
    const char* want;
  } cases[] = {
      {0, DurationStyle::kUnitLetters, "0s"},
      {1, DurationStyle::kUnitLetters, "1ns"},
      {999, DurationStyle::kUnitLetters, "999ns"},
      {1500, DurationStyle::kUnitLetters, "1.5µs"},
      {70448453, DurationStyle::kUnitLetters, "70.448453ms"},
      {kSecond, DurationStyle::kUnitLetters, "1s"},
      {90250000000, DurationStyle::kUnitLetters, "1m30.25s"},
      {120 * kSecond, DurationStyle::kUnitLetters, "2m0s"},
      {3600 * kSecond, DurationStyle::kUnitLetters, "1h0m0s"},
      {3723000000001, DurationStyle::kUnitLetters, "1h2m3.000000001s"},
      {-1500000, DurationStyle::kUnitLetters, "-1.5ms"},
      {std::numeric_limits<int64_t>::min(), DurationStyle::kUnitLetters,
       "-2562047h47m16.854775808s"},
      {0, DurationStyle::kClockFace, "0:00"},
      {59 * kSecond, DurationStyle::kClockFace, "0:59"},
      {61 * kSecond + 999999999, DurationStyle::kClockFace, "1:01"},
      {3599 * kSecond, DurationStyle::kClockFace, "59:59"},
      {3600 * kSecond, DurationStyle::kClockFace, "1:00:00"},
      {90061 * kSecond, DurationStyle::kClockFace, "25:01:01"},
      {-5 * kSecond, DurationStyle::kClockFace, "0:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns), c.style), c.want);
  }
}

TEST(ParseDurationTest, UnitLettersOrAnError) {
  using std::chrono::nanoseconds;
  // In "-0.5h" the fraction is 5 with scale 10, giving 5 * 360'000'000'000 ns before the sign is
  // applied. A total of exactly 1<<63 fits only when negative, so the same digits pass with a
  // minus and fail without. A unit runs up to the next digit or point, so "1h-1m" fails on the
  // unknown unit "h-": a sign may stand only at the very front.
  struct Case {
    const char* text;
    int64_t ns;
    bool ok;
  } cases[] = {
      {"0", 0, true},
      {"1h30m", 5'400'000'000'000, true},
      {"-0.5h", -1'800'000'000'000, true},
      {"+300ms", 300'000'000, true},
      {"1.5\xC2\xB5s", 1500, true},
      {"-2562047h47m16.854775808s", std::numeric_limits<int64_t>::min(), true},
      {"2562047h47m16.854775808s", 0, false},
      {"", 0, false},
      {"1", 0, false},
      {"1d", 0, false},
      {".s", 0, false},
      {"1h-1m", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    vorn::Result<nanoseconds> d = ParseDuration(c.text);
    // An ASSERT, because the branches below read either the value or the error, and that makes
    // sense only once success is as expected.
    ASSERT_EQ(d.ok(), c.ok) << d.err.Text();
    if (c.ok) {
      EXPECT_EQ(d.value.count(), c.ns);
    } else {
      // Every refused form gives this one text, so callers cannot tell an overflow from a bad
      // unit.
      EXPECT_EQ(d.err.Text(), "invalid duration");
    }
  }
}

TEST(ReadWholeFileTest, ReadsEveryByteOrNamesTheFailure) {
  testing::ScratchTree tree;
  // Larger than one read, with bytes that text streams would mangle.
  std::string big(100000, 'x');
  // A NUL at the very front would make the content look empty to code that measures it as a C
  // string; std::string equality also compares the length.
  big[0] = '\0';
  big[50000] = '\r';
  tree.File("big", big);
  tree.File("empty", "");
  tree.Dir("folder");
  // A directory can be opened for reading and fails only at the read, so its message starts with
  // "read" where the missing file's starts with "open". In rows with an error, want is not looked
  // at.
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
  // The bytes are copied out inside the callback, so the test does not depend on the pointer
  // staying valid after the call returns.
  ASSERT_TRUE(ReadFilePieces(tree.Path("f"), [&](const char* p, size_t n) {
                joined.append(p, n);
                ++pieces;
              }).ok());
  EXPECT_EQ(joined, content);
  // Proves that the file is not handed over in one go. It relies on a piece being smaller than the
  // 20000 bytes written above, so a larger piece size needs larger content here.
  EXPECT_GT(pieces, 1);
}

TEST(ScopeGuardTest, RunsOnceOnLeavingUnlessDismissed) {
  int runs = 0;
  {
    ScopeGuard guard([&runs] { ++runs; });
    // Creating the guard must not run the action; only leaving the scope does.
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
  {
    ScopeGuard guard([&runs] { ++runs; });
    guard.Dismiss();
  }
  // Still 1 from the first block, since the dismissed guard added nothing.
  EXPECT_EQ(runs, 1);
  // The early return must add exactly one, from the guard, taking runs from 1 to 2. Had the body's
  // own increment run too, the count would be 3.
  auto leave_early = [&runs](bool early) {
    ScopeGuard guard([&runs] { ++runs; });
    if (early) return;
    ++runs;
  };
  leave_early(true);
  EXPECT_EQ(runs, 2);
}

TEST(StdLogLineTest, LocalDateAndTimeThenTheText) {
  // In a POSIX TZ rule the offset is what is added to local time to get UTC, so JST-9 lies nine
  // hours ahead of UTC. The moment below therefore falls on the next day, in the next year.
  const testing::ZoneRules zone("JST-9");
  auto t = std::chrono::system_clock::from_time_t(1704067199);  // 23:59:59Z
  EXPECT_EQ(StdLogLine(zone, "gone", t), "2024/01/01 08:59:59 gone\n");
  // A text that already ends in a line feed gets no second one.
  EXPECT_EQ(StdLogLine(zone, "two\n", t), "2024/01/01 08:59:59 two\n");
}

// In a child process: nested hooks each leave a mark on a pipe, innermost
// first, and the process still ends by the signal; an ignored signal stays
// ignored.
TEST(FatalSignalHookTest, ActionsRunInnermostFirstThenTheSignalEnds) {
  // The marks are written by the hooks: "i" from the inner, "o" from the outer. In the ignored row
  // no hook may act, raise returns and the child reaches its normal exit with nothing written.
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
  // Static, so that the hook lambdas can reach it without a capture. The child sets it after the
  // fork, which leaves the parent's copy at -1.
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
      // Has to come before the hooks are built, because the row is about a signal that was already
      // ignored when they were installed.
      if (c.ignored_before) signal(c.sig, SIG_IGN);
      // The action may run inside a signal handler, so it uses only write, which is
      // async-signal-safe. The (void)! discards the result without an unused-result warning.
      FatalSignalHook outer([](void*) { (void)!write(mark_fd, "o", 1); },
                            nullptr);
      FatalSignalHook inner([](void*) { (void)!write(mark_fd, "i", 1); },
                            nullptr);
      raise(c.sig);
      // _exit and not return or exit: the child is a copy of the test program and must neither run
      // the remaining tests nor the exit handlers.
      _exit(0);
    }
    // While the parent holds a write end open, the read loop below would never see the end of the
    // pipe and would hang.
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
    // The signal number and the exit code are meaningful only for the matching kind of ending,
    // hence the ASSERT before each is read.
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
  // 23:59:59 UTC plus 5:30 is 05:29:59, and plus 9:00 is 08:59:59 on the first day of the next
  // year, so a date taken from UTC would show.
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
    const testing::ZoneRules zone(c.tz);
    EXPECT_EQ(LocalStamp(zone, t, c.parts), c.want);
  }
}

// What the C library makes of `t` under TZ=`tz`, worked out in a child
// process so that TZ of this one stays as it is: the calendar fields, the
// offset, the zone's name and whether summer time applies, as one line.
std::string CLibraryLine(const std::tm& tm, const std::string& zone) {
  char b[128];
  // tm counts years from 1900 and months from 0, hence the additions. Moment 0 in UTC gives
  // "1970-01-01 00:00:00 wday 4 yday 0 0 UTC 0". Both sides of the comparison are printed here, so
  // a difference can only come from the fields.
  std::snprintf(b, sizeof b,
                "%d-%02d-%02d %02d:%02d:%02d wday %d yday %d %ld %s %d",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec, tm.tm_wday, tm.tm_yday, tm.tm_gmtoff,
                zone.c_str(), tm.tm_isdst);
  return b;
}

// Returns one line per moment, in the order of `times`. When the pipe or the fork fails it returns
// a short message instead, which matches no expected lines and so shows up in the caller's
// comparison.
std::string CLibraryLines(const std::string& tz,
                          const std::vector<std::time_t>& times) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fds[0]);
    setenv("TZ", tz.c_str(), 1);
    // localtime_r is not required to look at TZ again by itself, so the new value is loaded
    // explicitly.
    tzset();
    std::string lines;
    for (std::time_t t : times) {
      std::tm tm{};
      localtime_r(&t, &tm);
      lines += CLibraryLine(tm, tm.tm_zone != nullptr ? tm.tm_zone : "") + "\n";
    }
    (void)!write(fds[1], lines.data(), lines.size());
    _exit(0);
  }
  // The child now holds the only write end, so its exit is what ends the loop below.
  close(fds[1]);
  std::string lines;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) {
    lines.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return lines;
}

// The zones tests give their in-process runs show every moment as the C
// library shows it under the same TZ: zone files (with summer time, south
// of the equator, before the first change and after the last one written
// out), and rules of their own.
TEST(ZoneRulesTest, AgreeWithTheCLibrary) {
  // Covers zone names, a leading colon, an absolute path and POSIX rules. Angle brackets allow an
  // abbreviation made of digits and signs. M3.2.0 is the second Sunday in March. J60 skips
  // February 29 and so is March 1 in every year, while a plain 300 counts from zero and includes
  // the leap day; the hour 25 moves that change to 01:00 on the following day.
  const char* zones[] = {
      "UTC",
      "UTC0",
      "",
      "Europe/Berlin",
      ":Asia/Shanghai",
      "/usr/share/zoneinfo/Asia/Kolkata",
      "America/St_Johns",
      "Australia/Sydney",
      "America/New_York",
      "EST5",
      "IST-5:30",
      "JST-9",
      "<+0330>-3:30",
      "PST8PDT,M3.2.0,M11.1.0",
      "CET-1CEST,M3.5.0,M10.5.0/3",
      "NZST-12NZDT,M9.5.0,M4.1.0/3",
      "EST5EDT",
      "XYZ3ABC,J60/1,300/25",
  };
  // Includes both sides of the changes at 01:00 UTC on 2024-03-31 and 2024-10-27 (1711846799 and
  // 1711846800, 1729990799 and 1729990800), the step past 32-bit time at 2147483647, February 29
  // in 2000, March 1 in 2020, and moments from 1900 up to 2100 and later.
  std::vector<std::time_t> times = {
      0,          -1,         -2208988800, 1414332660, 1404172800, 1388534400,
      1500000000, 1484000000, 1704067199,  1711846799, 1711846800, 1729990799,
      1729990800, 1710054000, 1710057600,  4102444800, 4118000000, 4133980800,
      2147483647, 2147483648, -1000000000, 951782400,  1583020800};
  for (const char* tz : zones) {
    SCOPED_TRACE(std::string("TZ=") + tz);
    const testing::ZoneRules zone(tz);
    std::string ours;
    for (std::time_t t : times) {
      std::optional<LocalTime> local = zone.At(t);
      // The optional must hold a value before it is dereferenced below.
      ASSERT_TRUE(local.has_value()) << t;
      ours += CLibraryLine(local->tm, local->zone) + "\n";
    }
    // All moments are compared as one text, so each zone needs just one child process.
    EXPECT_EQ(ours, CLibraryLines(tz, times));
  }
}

TEST(WorkingFolderTest, RelativePathsStartFromTheFolder) {
  // The path is joined and not tidied: dots stay, because folding ".." could name another file
  // when a symbolic link is involved. An absolute path replaces the folder, an empty one yields
  // the folder itself, and the root gains no second slash.
  struct Case {
    const char* folder;
    const char* path;
    const char* want;
  } cases[] = {
      {"/work/app", "src", "/work/app/src"},
      {"/work/app", "./src/../x", "/work/app/./src/../x"},
      {"/work/app", "/etc/hosts", "/etc/hosts"},
      {"/work/app", "", "/work/app"},
      {"/", "src", "/src"},
      // A folder without a name leaves the path to the kernel.
      {"", "src", "src"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " " + c.path);
    EXPECT_EQ(WorkingFolder::At(c.folder).Resolve(c.path), c.want);
  }
}

TEST(VisibleTextTest, ControlsBecomeEscapesOrdinaryTextStays) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "my-app 1.0", "my-app 1.0"},
      {"tab and line feed stay", "a\tb\nc", "a\tb\nc"},
      {"backslash stays", "C:\\x1b", "C:\\x1b"},
      {"UTF-8 stays", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"},
      {"screen clear", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"clipboard write", "\x1b]52;c;aGk=\x07", "\\x1b]52;c;aGk=\\x07"},
      {"carriage return fakes a line", "ok\rError", "ok\\x0dError"},
      {"NUL, BEL, DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 CSI as UTF-8",
       "\xc2\x9b"
       "31m",
       "\\u009b31m"},
      {"C1 range ends", "\xc2\x80\xc2\x9f\xc2\xa0", "\\u0080\\u009f\xc2\xa0"},
      {"raw C1 byte",
       "\x9b"
       "31m",
       "\\x9b31m"},
      {"stray continuation bytes", "\x80\xbf", "\\x80\xbf"},
      {"cut sequence before C1 byte", "\xe2\x9b", "\xe2\\x9b"},
      {"overlong form of ESC", "\xc0\x9b", "\xc0\\x9b"},
      {"surrogate", "\xed\xa0\x80", "\xed\xa0\\x80"},
      {"lone lead at the end", "x\xc2", "x\xc2"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VisibleText(c.in), c.want);
  }
}

TEST(CutTextTest, KeepsShortTextsAndMarksCutOnes) {
  const std::string mark(kCutMark);
  struct Case {
    const char* name;
    std::string in;
    size_t limit;
    std::string want;
  };
  // The limit counts bytes and the mark comes on top of it. A cut inside a character moves back to
  // its start: with limit 3, "a" and a four-byte character leave only "a". Continuation bytes
  // without a lead have no start to go back to, so they are cut at exactly the limit.
  const Case cases[] = {
      {"under", "abc", 4, "abc"},
      {"at", "abcd", 4, "abcd"},
      {"over", "abcde", 4, "abcd" + mark},
      {"two-byte sequence across the cut", "abc\xc3\xa9", 4, "abc" + mark},
      {"two-byte sequence ends at the cut", "ab\xc3\xa9z", 4,
       "ab\xc3\xa9" + mark},
      {"four-byte sequence across the cut", "a\xf0\x9f\x98\x80", 3, "a" + mark},
      {"invalid bytes are cut where they fall", "\x80\x80\x80\x80\x80", 2,
       "\x80\x80" + mark},
      {"default limit", std::string(kMaxShownError + 1, 'x'), kMaxShownError,
       std::string(kMaxShownError, 'x') + mark},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CutText(c.in, c.limit), c.want);
  }
}

// The cut counts the peer's bytes, not the escapes they become, and a line
// that ended the text still ends it after a cut.
TEST(ShownTextTest, CutsThenEscapes) {
  const std::string mark(kCutMark);
  const std::string esc(kMaxShownError, '\x1b');
  std::string esc_shown;
  // Each ESC byte turns into four characters, so text at the limit may be shown four times as long
  // without being marked as cut.
  for (size_t i = 0; i < kMaxShownError; ++i) esc_shown += "\\x1b";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The last row is three bytes over the limit: "yz" is lost, and the line feed is put back after
  // the mark.
  const Case cases[] = {
      {"short text with controls", "a\rb\n", "a\\x0db\n"},
      {"controls at the limit", esc, esc_shown},
      {"controls past the limit", esc + "\x1b", esc_shown + mark},
      {"cut line keeps its end", std::string(kMaxShownError, 'x') + "yz\n",
       std::string(kMaxShownError, 'x') + mark + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShownText(c.in), c.want);
  }
}

}  // namespace
}  // namespace vorn

// Outside the namespaces above, hence the vorn:: below. Unlike VisibleText, this escapes every
// byte that is not part of well-formed UTF-8, and writes a C1 character as its two bytes,
// \xc2\x9b.
TEST(TerminalEscaperTest, ControlsAndBytesOutsideUtf8BecomeHexEscapes) {
  // Each row's pieces are fed in order as one text. After a broken sequence only the lead is given
  // up and reading resumes at the next byte, so in "\xe2\x82x" the 0x82 is escaped by itself and x
  // stays.
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string want;
  } cases[] = {
      {"text, tabs, line feeds and backslashes stay",
       {"plain \\ text\twith\nlines"},
       "plain \\ text\twith\nlines"},
      {"C0 controls and DEL", {"\x1b[2J\r\x07\x7f"}, "\\x1b[2J\\x0d\\x07\\x7f"},
      {"NUL", {std::string("a\0b", 3)}, "a\\x00b"},
      {"C1 controls in UTF-8: each byte",
       {"\xc2\x80 \xc2\x9f"},
       "\\xc2\\x80 \\xc2\\x9f"},
      {"U+00A0 and beyond stay",
       {"\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82"},
       "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82"},
      {"bytes that are not UTF-8",
       {"\x9b \xff \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80"},
       "\\x9b \\xff \\xc0\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80"},
      {"a broken sequence: the lead alone, the rest read anew",
       {"\xe2\x82x\xe2("},
       "\\xe2\\x82x\\xe2("},
      {"a character split between pieces",
       {"caf\xc3", "\xa9 \xf0\x9f", "\x99", "\x82!"},
       "caf\xc3\xa9 \xf0\x9f\x99\x82!"},
      {"a C1 control split between pieces", {"\xc2", "\x9b"}, "\\xc2\\x9b"},
      {"a sequence the text ends inside",
       {"end \xf0\x9f\x99"},
       "end \\xf0\\x9f\\x99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new escaper for each row, since it carries the start of an unfinished character from one
    // piece to the next.
    vorn::TerminalEscaper escaper;
    std::string got;
    for (const std::string& piece : c.pieces) got += escaper.Feed(piece);
    // Releases what is still held back: the three bytes of a character the text ends inside come
    // out here as hex escapes, and would be lost without this call.
    got += escaper.Finish();
    EXPECT_EQ(got, c.want);
  }
}
