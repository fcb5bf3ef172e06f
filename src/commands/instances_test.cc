/*
 * Checks uptime formatting, the resolution of -i/-r into a range, and the text lines for instance
 * states, all without a hub. Time-dependent cases are measured against the fixed kNow, so results
 * do not depend on when the tests run. Range cases use a default-constructed hub client whose
 * requests fail, which shows whether a selection tried to reach the hub. Most tests walk a table
 * and label each row with SCOPED_TRACE, so a failure names its case.
 */
#include "commands/instances.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "commands/errdef.h"

namespace vorn::commands {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::system_clock;

// A fixed clock reading with a fraction of a second, so that cut-off versus
// rounding shows.
const system_clock::time_point kNow =
    system_clock::time_point(seconds(1700000000)) + milliseconds(250);

TEST(FmtUptimeTest, Table) {
  struct Case {
    system_clock::duration elapsed;
    std::string want;
  };
  // 59900 ms must read as 59 seconds, which fails if the code rounds. The rows at 24 hours and one
  // second less pin the switch to the form with days.
  const Case cases[] = {
      {milliseconds(400), "00:00:00"},
      {milliseconds(59900), "00:00:59"},
      {minutes(1), "00:01:00"},
      {minutes(59) + seconds(59), "00:59:59"},
      {hours(1), "01:00:00"},
      {hours(1) + minutes(1) + seconds(5), "01:01:05"},
      {hours(24) - seconds(1), "23:59:59"},
      {hours(24), "1 days, 00:00:00"},
      {hours(50) + seconds(7), "2 days, 02:00:07"},
      {hours(24 * 400) + minutes(3), "400 days, 00:03:00"},
      {system_clock::duration::zero(), "00:00:00"},
      // A start time ahead of the local clock.
      {-seconds(90), "00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The start is kNow minus the elapsed time, so the row of -90 seconds puts it 90 seconds in
    // the future.
    EXPECT_EQ(fmtUptime(kNow - c.elapsed, kNow), c.want);
  }
}

// The messages are spelled out again here, so a change of wording in the code must be made in both
// places.
constexpr char kFormatError[] =
    "Invalid range format supplied, it should be in format: -r<start>:<end>";
constexpr char kIntegerError[] = "Start/end of range should be integer.";
constexpr char kOrderError[] =
    "Start index cannot be larger than end index, please switch them.";
constexpr char kIndexError[] =
    "Index of instance invalid, it should be larger than 0.";

// Selections that never need the hub. The client has no HTTP client, so a
// request that slipped through would fail with a code -2 error.
TEST(ProcessIndexRangeTest, SelectionWithoutHub) {
  // An empty `error` marks a row that must succeed; otherwise `first` and `last` are not
  // consulted.
  struct Case {
    int index;
    std::string range;
    int64_t first, last;  // when `error` is empty
    std::string error;    // code -3 message
  };
  // The rows with blanks, "+-1", a bare "+" and "1.5" pin how strict the number parsing is. The
  // end with twenty nines is all digits but exceeds int64_t, so it must be refused and not wrapped
  // or clamped.
  const Case cases[] = {
      {0, "2:2", 2, 2, ""},
      {0, "0:3", 0, 3, ""},
      {0, "-1:2", -1, 2, ""},
      {0, "+1:+9", 1, 9, ""},
      {0, "1:99999", 1, 99999, ""},
      {7, "1:2", 1, 2, ""},   // the range wins over the index
      {-1, "1:2", 1, 2, ""},  // and the index is not checked then
      {5, "", 5, 5, ""},
      {0, "3:1", 0, 0, kOrderError},
      {0, "1:2:3", 0, 0, kFormatError},
      {0, "5", 0, 0, kFormatError},
      {0, ":", 0, 0, kIntegerError},
      {0, ":4", 0, 0, kIntegerError},
      {0, "a:4", 0, 0, kIntegerError},
      {0, "1:4x", 0, 0, kIntegerError},
      {0, " 1:4", 0, 0, kIntegerError},
      {0, "1: 4", 0, 0, kIntegerError},
      {0, "+-1:4", 0, 0, kIntegerError},
      {0, "+:4", 0, 0, kIntegerError},
      {0, "1.5:4", 0, 0, kIntegerError},
      {0, "1:99999999999999999999", 0, 0, kIntegerError},
      {-1, "", 0, 0, kIndexError},
  };
  const hub::Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE("-i " + std::to_string(c.index) + " -r '" + c.range + "'");
    log::xlog::Logger xl = log::xlog::NewDummy();
    // The braces fill InstanceSelection by position, index first and range second, so reordering
    // its fields would break this call.
    vorn::Result<IndexRange> got =
        processIndexRange({c.index, c.range}, "app", xl, client);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.err.Text();
      EXPECT_EQ(got.value.first, c.first);
      EXPECT_EQ(got.value.last, c.last);
      // Skips the error checks below, which would dereference an error that a successful row does
      // not have.
      continue;
    }
    ASSERT_FALSE(got.ok());
    const VornCliError* e = got.err.As<VornCliError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ErrCode, kErrCodeUsage);
    EXPECT_EQ(e->ReqId, "");
    EXPECT_EQ(e->Message, c.error);
    // A failed result must still hold the zeros of a default IndexRange, as the header promises.
    EXPECT_EQ(got.value.first, 0);
    EXPECT_EQ(got.value.last, 0);
  }
}

TEST(ProcessIndexRangeTest, FailedCountLookupCarriesRequestId) {
  const hub::Client client;  // every request fails
  log::xlog::Logger xl = log::xlog::NewDummy();
  // The empty braces give index 0 and no range, the one selection that has to ask the hub for the
  // instance count.
  vorn::Result<IndexRange> got = processIndexRange({}, "app", xl, client);
  ASSERT_FALSE(got.ok());
  const VornCliError* e = got.err.As<VornCliError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ErrCode, kErrCodeRequest);
  // The same logger is passed in and compared, so this proves that the error carries the id of the
  // request that failed.
  EXPECT_EQ(e->ReqId, xl.ReqId());
  // Searching backwards from position 0 can only match at the start, so this tests the prefix and
  // leaves the client's own error text open.
  EXPECT_EQ(e->Message.rfind("Failed to fetch vorn app instances info: ", 0),
            0u)
      << e->Message;
}

// Prints against kNow, whose extra 250 ms must not show up in the expected uptimes.
std::string Printed(const std::vector<hub::InstanceState>& states) {
  std::ostringstream out;
  printAppState(out, states, kNow);
  return out.str();
}

TEST(PrintAppStateTest, Lines) {
  // Must equal the whole seconds of kNow, or the expected uptimes no longer match.
  const int64_t now_s = 1700000000;
  struct Case {
    const char* name;
    hub::InstanceState state;
    std::string want;
  };
  // The values of a state stand in the order index, state, error, flavor, version, start time. The
  // largest int64_t as a start would overflow if converted to the clock's nanoseconds, so that row
  // guards the comparison made before the conversion.
  const Case cases[] = {
      {"running",
       {3, "Running", "", "C1M1", 7, now_s - 3661},
       "instance 3\tv7\tC1M1\t[state] Running\t[uptime] 01:01:01\n"},
      {"error wins",
       {1, "Running", "oom", "C1M1", 2, now_s - 10},
       "instance 1\tv2\tC1M1\t[error] oom\n"},
      {"no start time",
       {1, "Running", "", "C1M1", 2, 0},
       "instance 1\tv2\tC1M1\t[state] Running\n"},
      {"negative start time",
       {1, "Running", "", "C1M1", 2, -5},
       "instance 1\tv2\tC1M1\t[state] Running\n"},
      {"other letter case",
       {1, "running", "", "C1M1", 2, now_s - 10},
       "instance 1\tv2\tC1M1\t[state] running\n"},
      {"stopped",
       {2, "Stopped", "", "", 0, now_s - 10},
       "instance 2\tv0\t\t[state] Stopped\n"},
      {"start ahead of the clock",
       {1, "Running", "", "f", 1, now_s + 30},
       "instance 1\tv1\tf\t[state] Running\t[uptime] 00:00:00\n"},
      {"start far ahead",
       {1, "Running", "", "f", 1, std::numeric_limits<int64_t>::max()},
       "instance 1\tv1\tf\t[state] Running\t[uptime] 00:00:00\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Printed({c.state}), c.want);
  }
}

TEST(PrintAppStateTest, KeepsOrderAndPrintsNothingForNone) {
  // No records means no output at all, not even a heading or a blank line.
  EXPECT_EQ(Printed({}), "");
  // Index 2 is given before index 1, so output sorted by index would fail here.
  EXPECT_EQ(
      Printed({{2, "Stopped", "", "a", 1, 0}, {1, "Stopped", "", "a", 1, 0}}),
      "instance 2\tv1\ta\t[state] Stopped\n"
      "instance 1\tv1\ta\t[state] Stopped\n");
}

}  // namespace
}  // namespace vorn::commands
