// The local date and time as the tool's log lines, error lines and listings
// show it, through the time zone of the run: the C library's local time in
// the product, bound once by the entry point, and zone rules of their own in
// tests, so that in-process runs with different zones may overlap.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

/// A moment on a zone's calendar: the fields of `tm` as localtime_r fills
/// them (tm_gmtoff is the offset east of UTC in seconds, tm_isdst whether
/// summer time applies), and the abbreviation of the zone's name at that
/// moment ("CET", "CEST", "IST"). tm_zone is left null: `zone` owns the name.
struct LocalTime {
  std::tm tm{};
  std::string zone;
};

/// The rules that put a moment on the local calendar. Implementations are
/// immutable once made, so one zone may serve runs on several threads.
class TimeZone {
 public:
  virtual ~TimeZone() = default;
  /// `t` on the local calendar, or nullopt when it cannot be shown there
  /// (a year beyond what std::tm holds).
  virtual std::optional<LocalTime> At(std::time_t t) const = 0;
};

/// UTC itself: no offset, no summer time, the abbreviation "UTC".
class UtcZone : public TimeZone {
 public:
  std::optional<LocalTime> At(std::time_t t) const override {
    LocalTime local;
    if (gmtime_r(&t, &local.tm) == nullptr) return std::nullopt;
    local.tm.tm_gmtoff = 0;
    local.tm.tm_isdst = 0;
    local.tm.tm_zone = nullptr;
    local.zone = "UTC";
    return local;
  }
};

/// The C library's local time zone, as TZ of the process named it when the
/// zone was made (unset: /etc/localtime). Making one reads the process's
/// environment and the C library's zone state (tzset), so only the entry
/// point makes it, once, before any thread runs; afterwards At is safe on
/// any thread as long as nothing changes TZ of the process.
class ProcessTimeZone : public TimeZone {
 public:
  ProcessTimeZone() { tzset(); }
  std::optional<LocalTime> At(std::time_t t) const override {
    LocalTime local;
    if (localtime_r(&t, &local.tm) == nullptr) return std::nullopt;
    if (local.tm.tm_zone != nullptr) local.zone = local.tm.tm_zone;
    local.tm.tm_zone = nullptr;
    return local;
  }
};

/// The offset and name of the zone as strftime's "%z %Z" writes them:
/// "+0530 IST", "-0700 PDT"; seconds of the offset are dropped.
inline std::string ZoneText(const LocalTime& local) {
  const long east = local.tm.tm_gmtoff;
  const long minutes = std::labs(east) / 60;
  char b[32];
  std::snprintf(b, sizeof b, "%c%02ld%02ld", east < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return std::string(b) + " " + local.zone;
}

/// `tm` as "YYYY-MM-DD", `separator`, "HH:MM:SS", and ".<fraction>" when
/// `nanos` (below one second) is not 0: its nine digits without the zeros
/// at their end. Years below 1000 keep four digits, which %Y would not pad.
inline std::string CalendarStamp(const std::tm& tm, char separator,
                                 int64_t nanos) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04lld-%02d-%02d%c%02d:%02d:%02d",
                static_cast<long long>(tm.tm_year) + 1900, tm.tm_mon + 1,
                tm.tm_mday, separator, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string text = stamp;
  if (nanos != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lld",
                  static_cast<long long>(nanos));
    std::string fraction = digits;
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text;
}

/// Which parts of the stamp to write.
enum class StampParts { kDateAndTime, kDate, kTime };

/// `t` in `zone` as "YYYY/MM/DD HH:MM:SS", or only its "YYYY/MM/DD" or
/// "HH:MM:SS". A time the zone cannot show is written as the zero calendar
/// time ("1900/01/00 00:00:00").
inline std::string LocalStamp(const TimeZone& zone, std::time_t t,
                              StampParts parts = StampParts::kDateAndTime) {
  std::tm tm{};
  if (std::optional<LocalTime> local = zone.At(t)) tm = local->tm;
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

/// One line of the standard logger: LocalStamp of `now` in `zone`, a
/// blank, `text`, and a line break unless `text` ends with one.
inline std::string StdLogLine(const TimeZone& zone, std::string_view text,
                              std::chrono::system_clock::time_point now) {
  std::string line =
      LocalStamp(zone, std::chrono::system_clock::to_time_t(now)) + " " +
      std::string(text);
  if (line.back() != '\n') line += '\n';
  return line;
}

}  // namespace vorn
