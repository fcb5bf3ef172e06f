/*
 * Checks how flag texts, a moment and a time zone become the window texts sent to the log service.
 * Most cases are table rows of input and expected result, run in a loop that names the row in its
 * trace. Moments are built by Utc and the zone is chosen with SetTz, so the tests never read the
 * current time. The duration tests need no zone and stand outside the fixture; the others must
 * call SetTz before Zone.
 */
#include "commands/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "base/testing/zone_rules.h"

namespace vorn::commands {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The moment of a UTC calendar time, plus `extra` below the second.
LogClock::time_point Utc(int y, unsigned mo, unsigned d, int h, int mi, int s,
                         nanoseconds extra = nanoseconds(0)) {
  // The sum is in nanoseconds, while the clock's own tick may be coarser. The explicit cast is
  // needed there, since chrono does not convert implicitly when precision could be lost.
  std::chrono::sys_days day = std::chrono::year{y} / mo / d;
  return LogClock::time_point(std::chrono::duration_cast<LogClock::duration>(
      day.time_since_epoch() + hours(h) + minutes(mi) + seconds(s) + extra));
}

// Each test picks the zone the functions work in, as TZ would name it.
class LogWindowTest : public ::testing::Test {
 protected:
  // Replaces the zone of any earlier call, which lets one test work through several zones.
  void SetTz(const char* tz) { zone_.emplace(tz); }
  // Valid only after SetTz; until then the optional is empty and must not be dereferenced.
  const vorn::TimeZone& Zone() const { return *zone_; }

 private:
  std::optional<vorn::testing::ZoneRules> zone_;
};
// Covers both spellings of a span. Plain numbers lose their fraction, so "30.9" is 30 minutes and
// "-0.5" is 0, whereas "0.5h" keeps its fraction and gives 30 minutes. "60.99" and "59m60s" both
// land exactly on the one-hour limit. The escaped bytes are the micro sign and the Greek mu in
// UTF-8.
TEST(DurationFormatterTest, AcceptedSpans) {
  struct Case {
    const char* text;
    nanoseconds want;
  } cases[] = {
      {"30", minutes(30)},
      {"30m", minutes(30)},
      {"+30", minutes(30)},
      {"30.9", minutes(30)},
      {"0.5", nanoseconds(0)},
      {"-0.5", nanoseconds(0)},
      {"1e1", minutes(10)},
      {"60", minutes(60)},
      {"60.99", minutes(60)},
      {"-2", minutes(-2)},
      {"-1e5", minutes(-100'000)},
      {"1h", hours(1)},
      {"0.5h", minutes(30)},
      {".5h", minutes(30)},
      {"5.m", minutes(5)},
      {"1h0m0s", hours(1)},
      {"59m60s", hours(1)},
      {"10m30s", seconds(630)},
      {"1.5s", milliseconds(1500)},
      {"300ms", milliseconds(300)},
      {"7us", nanoseconds(7000)},
      {"7\xC2\xB5s", nanoseconds(7000)},
      {"7\xCE\xBCs", nanoseconds(7000)},
      {"9ns", nanoseconds(9)},
      {"-3h", hours(-3)},
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"1.0000000000000000000001m", minutes(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    vorn::Result<nanoseconds> d = durationFormatter(c.text);
    // Stops the test at the first refused text, so that the value of a failed result is never
    // compared.
    ASSERT_TRUE(d.ok()) << d.err.Text();
    EXPECT_EQ(d.value, c.want);
  }
}

// Shows which of the two messages wins. "1e400" overflows to infinity and is too long, while
// "-1e300" is below what nanoseconds can hold and counts as invalid. "9999999999999999999h" is
// invalid rather than too long because ParseDuration already fails, before the one-hour check is
// reached.
TEST(DurationFormatterTest, RejectedSpans) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"61", "Duration shouldn't longer than 1 hour."},
      {"1e3", "Duration shouldn't longer than 1 hour."},
      {"1e400", "Duration shouldn't longer than 1 hour."},
      {"2h", "Duration shouldn't longer than 1 hour."},
      {"1h1ns", "Duration shouldn't longer than 1 hour."},
      {"61m", "Duration shouldn't longer than 1 hour."},
      {"10x", "Invalid duration format."},
      {"", "Invalid duration format."},
      {"m", "Invalid duration format."},
      {"10 m", "Invalid duration format."},
      {"1h-5m", "Invalid duration format."},
      {".m", "Invalid duration format."},
      {"-", "Invalid duration format."},
      {"inf", "Invalid duration format."},
      {"1e", "Invalid duration format."},
      {"3M", "Invalid duration format."},
      {"9999999999999999999h", "Invalid duration format."},
      {"-3000000h", "Invalid duration format."},
      {"-1e9", "Invalid duration format."},
      {"-1e300", "Invalid duration format."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    vorn::Result<nanoseconds> d = durationFormatter(c.text);
    EXPECT_EQ(d.err.Text(), c.want);
  }
}

// The minute text stays the same in every row, so only the suffix varies. In a POSIX zone text
// such as "EST5" a positive number means west of Greenwich, hence "S0500". Kolkata and St John's
// cover offsets with a half hour on either side of UTC.
TEST_F(LogWindowTest, ZoneSuffixIsTheOffsetAtNow) {
  struct Case {
    const char* tz;
    LogClock::time_point now;
    const char* want;
  } cases[] = {
      {"UTC", Utc(2014, 10, 26, 6, 11, 0), "201410261411P0000"},
      {"Asia/Shanghai", Utc(2014, 10, 26, 6, 11, 0), "201410261411P0800"},
      {"EST5", Utc(2014, 10, 26, 6, 11, 0), "201410261411S0500"},
      {"Asia/Kolkata", Utc(2014, 10, 26, 6, 11, 0), "201410261411P0530"},
      {"America/St_Johns", Utc(2014, 1, 1, 0, 0, 0), "201410261411S0330"},
      // Berlin: summer time on 1 July, standard time on 1 January; the
      // suffix follows `now`, not the minute it is appended to.
      {"Europe/Berlin", Utc(2014, 7, 1, 0, 0, 0), "201410261411P0200"},
      {"Europe/Berlin", Utc(2014, 1, 1, 0, 0, 0), "201410261411P0100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    SetTz(c.tz);
    EXPECT_EQ(rightPaddingTimezone("201410261411", c.now, Zone()), c.want);
  }
}

// The moment lies one millisecond before the next minute, so rounding up instead of cutting would
// show 00:03. Going back three minutes from 00:02 also crosses midnight, the month and the year.
// Offsets 4 and 3 are the ones the follow loop uses.
TEST_F(LogWindowTest, MinutesAgoAreLocalAndDropSeconds) {
  const LogClock::time_point now =
      Utc(2014, 12, 31, 16, 2, 59, milliseconds(999));
  SetTz("Asia/Shanghai");  // 00:02:59.999 on 1 January 2015 there
  EXPECT_EQ(nMinsAgo(0, now, Zone()), "201501010002");
  EXPECT_EQ(nMinsAgo(3, now, Zone()), "201412312359");
  EXPECT_EQ(nMinsAgo(4, now, Zone()), "201412312358");
  // The same moment is 16:02 in UTC, so four minutes earlier is 15:58, still on 31 December.
  SetTz("UTC");
  EXPECT_EQ(nMinsAgo(4, now, Zone()), "201412311558");
}

// A negative duration moves "from" past "to", and "0" makes both ends equal. In the EST5 row 14:11
// UTC is 09:11 local time, and 20 minutes less is 08:51.
TEST_F(LogWindowTest, WindowWithoutStartEndsNow) {
  struct Case {
    const char* tz;
    const char* duration;
    const char* from;
    const char* to;
  } cases[] = {
      {"UTC", "5m", "201410261406P0000", "201410261411P0000"},
      {"UTC", "30", "201410261341P0000", "201410261411P0000"},
      {"UTC", "30m", "201410261341P0000", "201410261411P0000"},
      {"UTC", "1h", "201410261311P0000", "201410261411P0000"},
      // 14:11:20 less 30 s is still 14:10 once seconds are dropped.
      {"UTC", "30s", "201410261410P0000", "201410261411P0000"},
      {"UTC", "0", "201410261411P0000", "201410261411P0000"},
      {"UTC", "-2m", "201410261413P0000", "201410261411P0000"},
      {"EST5", "20m", "201410260851S0500", "201410260911S0500"},
  };
  const LogClock::time_point now = Utc(2014, 10, 26, 14, 11, 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.duration);
    SetTz(c.tz);
    vorn::Result<TimePeriod> w = extractTimePeriod("", c.duration, now, Zone());
    ASSERT_TRUE(w.ok()) << w.err.Text();
    EXPECT_EQ(w.value.from, c.from);
    EXPECT_EQ(w.value.to, c.to);
  }
}

// Seconds are added first and cut afterwards: "90s" from 14:11 reaches 14:12:30 and shows 14:12,
// while "-30s" reaches 14:10:30 and shows 14:10. The February rows differ because 2016 is a leap
// year and 2014 is not. The last two rows leave the four-digit years, giving a minus sign before
// year 1 and a five-digit year 10000.
TEST_F(LogWindowTest, WindowFromStartCountsOnTheCalendar) {
  struct Case {
    const char* start;
    const char* duration;
    const char* to;  // without the suffix
  } cases[] = {
      {"201410261411", "0.5h", "201410261441"},
      {"201412312350", "20m", "201501010010"},
      {"201402282350", "20m", "201403010010"},
      {"201602282350", "20m", "201602290010"},
      {"201410261411", "90s", "201410261412"},
      {"201410261411", "-30s", "201410261410"},
      {"201410261411", "0", "201410261411"},
      {"000001010000", "-1m",
       "-0001123123"
       "59"},
      {"999912312330", "1h",
       "100000101"
       "0030"},
  };
  // Eight hours east; a start in winter while `now` is in summer keeps
  // the offset of `now`.
  SetTz("Asia/Shanghai");
  const LogClock::time_point now = Utc(2014, 7, 1, 0, 0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " " + c.duration);
    vorn::Result<TimePeriod> w =
        extractTimePeriod(c.start, c.duration, now, Zone());
    ASSERT_TRUE(w.ok()) << w.err.Text();
    EXPECT_EQ(w.value.from, std::string(c.start) + "P0800");
    EXPECT_EQ(w.value.to, std::string(c.to) + "P0800");
  }
  // On 15 January Berlin is at P0100, but `now` is in July, so both ends carry P0200. The five
  // minutes are added to the calendar time without any shift.
  SetTz("Europe/Berlin");
  vorn::Result<TimePeriod> w =
      extractTimePeriod("201401151200", "5m", Utc(2014, 7, 1, 0, 0, 0), Zone());
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.value.from, "201401151200P0200");
  EXPECT_EQ(w.value.to, "201401151205P0200");
}

// The first two rows have a bad start as well as a bad duration, and the duration's message is
// expected. The rows beginning with "+" and a blank are 12 characters long, so the length check
// lets them through and only the digit check refuses them. 29 February 2015 is refused as a date
// that does not exist.
TEST_F(LogWindowTest, BadStartOrDuration) {
  struct Case {
    const char* start;
    const char* duration;
    const char* want;
  } cases[] = {
      {"2014102614", "10x", "Invalid duration format."},
      {"2014102614", "2h", "Duration shouldn't longer than 1 hour."},
      {"", "10x", "Invalid duration format."},
      {"2014102614", "5m", "Invalid from time format."},
      {"2014102614111", "5m", "Invalid from time format."},
      {"201402301200", "5m", "Invalid from time format."},
      {"201502290000", "5m", "Invalid from time format."},
      {"201413011200", "5m", "Invalid from time format."},
      {"201400011200", "5m", "Invalid from time format."},
      {"201410002400", "5m", "Invalid from time format."},
      {"201410262400", "5m", "Invalid from time format."},
      {"201410262360", "5m", "Invalid from time format."},
      {"20141026141a", "5m", "Invalid from time format."},
      {"+01410261411", "5m", "Invalid from time format."},
      {" 01410261411", "5m", "Invalid from time format."},
  };
  SetTz("UTC");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " " + c.duration);
    vorn::Result<TimePeriod> w = extractTimePeriod(
        c.start, c.duration, Utc(2014, 10, 26, 14, 11, 0), Zone());
    EXPECT_EQ(w.err.Text(), c.want);
  }
  // A leap day that exists passes.
  EXPECT_TRUE(extractTimePeriod("201602291200", "5m",
                                Utc(2014, 10, 26, 14, 11, 0), Zone())
                  .ok());
}

}  // namespace
}  // namespace vorn::commands
