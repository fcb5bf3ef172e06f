// The local date and time as the tool's log lines and error lines show it.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace vorn {

/// Which parts of the stamp to write.
enum class StampParts { kDateAndTime, kDate, kTime };

/// `t` in the local time zone (TZ) as "YYYY/MM/DD HH:MM:SS", or only its
/// "YYYY/MM/DD" or "HH:MM:SS". A time the C library cannot convert is
/// written as the zero calendar time ("1900/01/00 00:00:00").
inline std::string LocalStamp(std::time_t t,
                              StampParts parts = StampParts::kDateAndTime) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[64];
  switch (parts) {
    case StampParts::kDate:
      std::snprintf(b, sizeof b, "%04d/%02d/%02d", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday);
      break;
    case StampParts::kTime:
      std::snprintf(b, sizeof b, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min,
                    tm.tm_sec);
      break;
    case StampParts::kDateAndTime:
      std::snprintf(b, sizeof b, "%04d/%02d/%02d %02d:%02d:%02d",
                    tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                    tm.tm_min, tm.tm_sec);
      break;
  }
  return b;
}

/// One line of the standard logger: LocalStamp of `now`, a blank, `text`,
/// and a line break unless `text` ends with one.
inline std::string StdLogLine(std::string_view text,
                              std::chrono::system_clock::time_point now) {
  std::string line = LocalStamp(std::chrono::system_clock::to_time_t(now)) +
                     " " + std::string(text);
  if (line.back() != '\n') line += '\n';
  return line;
}

}  // namespace vorn
