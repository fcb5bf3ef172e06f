// The duration and start flags of `vornadm log`, turned into the window
// the log service is asked for, at any clock reading and in zones with
// daylight saving and with offsets of half hours.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/testing/zone_rules.h"
#include "commands/log.h"
#include "fuzz/fuzz_input.h"

namespace {

// POSIX rules, so that no zone file is needed.
constexpr const char* kZones[] = {
    "UTC0",
    "EST5EDT,M3.2.0,M11.1.0",
    "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
    "<-0330>3:30<-0230>2:30,M3.2.0,M11.1.0",
    "<+1345>-13:45<+1445>-14:45,M9.5.0/2:45,M4.1.0/3:45",
    "<-12>12",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::fuzz::Input in(data, size);
  const uint8_t zone = in.Byte();
  static const vorn::testing::ZoneRules kRules[] = {
      vorn::testing::ZoneRules(kZones[0]), vorn::testing::ZoneRules(kZones[1]),
      vorn::testing::ZoneRules(kZones[2]), vorn::testing::ZoneRules(kZones[3]),
      vorn::testing::ZoneRules(kZones[4]), vorn::testing::ZoneRules(kZones[5])};
  static_assert(sizeof kRules / sizeof kRules[0] ==
                sizeof kZones / sizeof kZones[0]);
  const vorn::TimeZone& rules =
      kRules[zone % (sizeof kZones / sizeof kZones[0])];
  // Any reading of a clock from 1970 on for a good while: four bytes of
  // seconds and a fraction.
  int64_t secs = 0;
  for (int i = 0; i < 4; ++i) secs = secs << 8 | in.Byte();
  const auto now = vorn::commands::LogClock::time_point(
      std::chrono::seconds(secs) + std::chrono::milliseconds(in.Byte() * 4));
  const std::string_view start = in.Field();
  const std::string_view duration = in.Rest();

  vorn::Result<std::chrono::nanoseconds> span =
      vorn::commands::durationFormatter(duration);
  if (span.ok()) {
    vorn::fuzz::Require(span.value <= std::chrono::hours(1),
                        "an accepted span is at most an hour");
  }
  (void)vorn::commands::extractTimePeriod(start, duration, now, rules)
      .err.Text();
  (void)vorn::commands::nMinsAgo(static_cast<int>(zone) - 64, now, rules);
  return 0;
}
