// The time windows of `vornadm log`: how the duration and start flags become
// the "from" and "to" texts the log service expects.
//
// A window text has 17 characters: the local minute as 12 digits
// (YYYYMMDDhhmm, seconds dropped) followed by the zone suffix, which is the
// machine's UTC offset at `now` with "P" for plus and "S" for minus
// ("P0800", "S0500", "P0000"). Every function here that needs the clock or
// the local time zone takes `now` and the run's `zone` instead of reading
// the process's.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/local_time.h"

namespace vorn::commands {

using LogClock = std::chrono::system_clock;

/// The span of a duration flag. A plain decimal number ("30", "-2",
/// "0.5", "1e1") counts whole minutes, its fraction cut toward zero;
/// anything else must be a duration text such as "10m", "0.5h" or "1h30m"
/// (units ns, us, µs, μs, ms, s, m, h; an optional sign in front). Errors:
/// "Invalid duration format." and, for a span above one hour, "Duration
/// shouldn't longer than 1 hour.". Zero and negative spans are accepted.
vorn::Result<std::chrono::nanoseconds> durationFormatter(std::string_view text);

/// The local minute, as 12 digits, of `n` minutes before `now`. `n` is
/// meant to be 0 to 60; any other value counts as 0.
std::string nMinsAgo(int n, LogClock::time_point now,
                     const vorn::TimeZone& zone);

/// `minute` (12 digits) followed by the zone suffix of `now`. The suffix is
/// the offset at `now` even when `minute` lies across a daylight-saving
/// change.
std::string rightPaddingTimezone(std::string_view minute,
                                 LogClock::time_point now,
                                 const vorn::TimeZone& zone);

/// A run-log window, both ends with the zone suffix.
struct TimePeriod {
  std::string from;
  std::string to;
};

/// The window of the start and duration flags. With a start text (exactly
/// 12 digits naming an existing local minute, else "Invalid from time
/// format.") the window runs from that minute for the duration, counted on
/// the calendar alone; without one it is the duration up to `now`. A
/// duration error wins over a start error.
vorn::Result<TimePeriod> extractTimePeriod(std::string_view start,
                                           std::string_view duration,
                                           LogClock::time_point now,
                                           const vorn::TimeZone& zone);

}  // namespace vorn::commands
