/*
 * Pins the exact text of creation times and version records. Zones are built from rule strings and
 * passed in explicitly, so results do not depend on the machine's own zone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>

#include "base/testing/zone_rules.h"
#include "commands/version_listing.h"

namespace vorn::commands {
namespace {

TEST(FmtImageCreateAtTest, LocalTimeWithFraction) {
  // POSIX zone rules, so that the cases need no zone database.
  struct Case {
    const char* tz;
    int64_t nanos;
    const char* want;
  };
  // POSIX offsets count west of Greenwich as positive: "IST-5:30" is 5:30 ahead, turning 02:40
  // into 08:10. In the PST8PDT rule summer time runs from the second Sunday of March to the first
  // Sunday of November, so the July case is -0700 and the January one -0800.
  const Case cases[] = {
      {"UTC0", 1500000000000000000, "2017-07-14 02:40:00 +0000 UTC"},
      {"UTC0", 1500000000123456789, "2017-07-14 02:40:00.123456789 +0000 UTC"},
      {"UTC0", 1500000000500000000, "2017-07-14 02:40:00.5 +0000 UTC"},
      {"UTC0", 1500000000000000001, "2017-07-14 02:40:00.000000001 +0000 UTC"},
      {"UTC0", 1500000000120000000, "2017-07-14 02:40:00.12 +0000 UTC"},
      {"IST-5:30", 1500000000250000000, "2017-07-14 08:10:00.25 +0530 IST"},
      {"PST8PDT,M3.2.0,M11.1.0", 1500000000000000000,
       "2017-07-13 19:40:00 -0700 PDT"},
      {"PST8PDT,M3.2.0,M11.1.0", 1484000000000000000,
       "2017-01-09 14:13:20 -0800 PST"},
      {"UTC0", 0, "1970-01-01 00:00:00 +0000 UTC"},
      // Before the epoch the fraction belongs to the earlier second.
      {"UTC0", -1500000000, "1969-12-31 23:59:58.5 +0000 UTC"},
      {"UTC0", -1, "1969-12-31 23:59:59.999999999 +0000 UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.nanos));
    const vorn::testing::ZoneRules zone(c.tz);
    EXPECT_EQ(FmtImageCreateAt(c.nanos, zone), c.want);
  }
}

TEST(PrintImgInfoTest, FiveLines) {
  const vorn::testing::ZoneRules zone("UTC0");
  struct Case {
    int64_t state;
    std::string desc;
    std::string want_state;
  };
  // States 3 and -1 lie just outside the named range 0 to 2, one on each side. The double and
  // trailing blanks in a description must come through unchanged.
  const Case cases[] = {
      {0, "first", "building"},
      {1, "", "build failed"},
      {2, "with  blanks ", "build success"},
      {3, "x", "unknown"},
      {-1, "x", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_state);
    hub::ImageInfo info;
    info.State = hub::ImageState{c.state};
    info.Version = 12;
    info.Desc = c.desc;
    // The remainder is 100000000 nanoseconds, which must print as ".1" with its trailing zeros
    // dropped.
    info.CreateAt = 1500000000100000000;
    std::ostringstream out;
    printImgInfo(out, info, zone);
    EXPECT_EQ(out.str(), "version: 12\nstate: " + c.want_state +
                             "\ndescription: " + c.desc +
                             "\ncreateAt: 2017-07-14 02:40:00.1 +0000 UTC\n\n");
  }
}

}  // namespace
}  // namespace vorn::commands
