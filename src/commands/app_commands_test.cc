/*
 * Pins the exact text of the creation time and of the application detail block. Time zones are
 * built from rule strings and passed in explicitly, so the results do not depend on the zone of
 * the machine. The block is compared once as a whole, and then only its two mode lines are
 * searched for across different values.
 */
#include "commands/app_commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>

#include "base/testing/zone_rules.h"

namespace vorn::commands {
namespace {

TEST(FmtCreateTimeTest, LocalTimeOfWholeSecond) {
  // POSIX zone rules, so that the cases need no zone database.
  struct Case {
    const char* tz;
    int64_t nanos;
    const char* want;
  };
  // The first two rows differ only in the fraction, which shows that it is cut and not rounded.
  // POSIX offsets count westward, so "IST-5:30" is +0530. The PST8PDT rule starts daylight time on
  // the second Sunday of March and ends it on the first Sunday of November, hence -0700 in July
  // and -0800 in January. In the last row -1.5 s becomes -1 s; rounding down would show 23:59:58.
  const Case cases[] = {
      {"UTC0", 1500000000123456789, "2017-07-14 02:40:00 +0000 UTC"},
      {"UTC0", 1500000000999999999, "2017-07-14 02:40:00 +0000 UTC"},
      {"IST-5:30", 1500000000123456789, "2017-07-14 08:10:00 +0530 IST"},
      {"PST8PDT,M3.2.0,M11.1.0", 1500000000000000000,
       "2017-07-13 19:40:00 -0700 PDT"},
      {"PST8PDT,M3.2.0,M11.1.0", 1484000000000000000,
       "2017-01-09 14:13:20 -0800 PST"},
      {"UTC0", 0, "1970-01-01 00:00:00 +0000 UTC"},
      // The remainder is dropped towards zero, as for positive times.
      {"UTC0", -1500000000, "1969-12-31 23:59:59 +0000 UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.nanos));
    const vorn::testing::ZoneRules zone(c.tz);
    EXPECT_EQ(FmtCreateTime(c.nanos, zone), c.want);
  }
}

TEST(PrintAppInfoTest, FullBlock) {
  const vorn::testing::ZoneRules zone("UTC0");
  hub::VornInfo info;
  info.Vorn = "alpha";
  // The largest 32-bit unsigned value; printed through a signed 32-bit type it would appear as -1.
  info.Owner = 4294967295u;
  info.Version = 12;
  info.AclMode = 1;
  info.Method = 1;
  info.Url = "http://a.example/x";
  info.Desc = "first app";
  info.CreateTime = 1500000000123456789;
  info.Duplication = 3;
  info.Quota.MaxDuplication = 10;
  info.Flavor.Name = "small";
  // The second value contains the separator " = " itself and must be printed unchanged, without
  // quoting.
  info.Envs = {{"A", "1"}, {"B", "x = y"}};
  info.AclList = {7, 300};
  std::ostringstream out;
  printAppInfo(out, info, zone);
  // Whitespace is part of the expectation: the number of tabs varies by label, and each access
  // list entry is followed by a tab, the last one included.
  EXPECT_EQ(out.str(),
            "Vorn name:\t alpha\n"
            "Owner:\t\t 4294967295\n"
            "Version:\t 12\n"
            "Access mode:\t PROTECTED\n"
            "Access method:\t url\n"
            "Access url:\t http://a.example/x\n"
            "Description:\t first app\n"
            "Create time:\t 2017-07-14 02:40:00 +0000 UTC\n"
            "Instance num:\t 3\n"
            "Max instanceNum: 10\n"
            "Flavor:\t small\n"
            "Environments:\n"
            "\t A = 1\n"
            "\t B = x = y\n"
            "Access list:\t 7\t300\t\n"
            "\n");
}

TEST(PrintAppInfoTest, DisplayNames) {
  const vorn::testing::ZoneRules zone("UTC0");
  struct Case {
    uint8_t mode;
    uint8_t method;
    const char* mode_shown;
    const char* method_shown;
  };
  const Case cases[] = {
      {0, 0, "PUBLIC", "vapp"},
      {1, 1, "PROTECTED", "url"},
      {2, 2, "PRIVATE", "UNKNOWN"},
      {3, 255, "UNKNOWN", "UNKNOWN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.method));
    hub::VornInfo info;
    info.AclMode = c.mode;
    info.Method = c.method;
    std::ostringstream out;
    printAppInfo(out, info, zone);
    const std::string text = out.str();
    // Searching for both lines as one string, newlines included, ties each name to its own label.
    // In the last row, where both read "UNKNOWN", a search for the bare word could not tell them
    // apart.
    EXPECT_NE(text.find(std::string("\nAccess mode:\t ") + c.mode_shown +
                        "\nAccess method:\t " + c.method_shown + "\n"),
              std::string::npos)
        << text;
  }
}

}  // namespace
}  // namespace vorn::commands
