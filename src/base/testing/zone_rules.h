// For tests: a time zone as TZ names it, worked out from the zone file or
// the rule itself, so that a run in-process gets its own zone without
// setting TZ of the test process, and runs with different zones may
// overlap. It follows the C library's reading of TZ where tests depend on
// it: a zone file first (":Europe/Berlin", "Europe/Berlin", an absolute
// path), else a POSIX rule ("UTC0", "IST-5:30", "PST8PDT,M3.2.0,M11.1.0").
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/local_time.h"

namespace vorn::testing {

// Answers what a clock in one zone shows at a given moment, reading the zone once on construction
// and not changing it afterwards. The constructor fills the transition tables from a TZif file, or
// else rule_ from a POSIX rule. At chooses the offset in force, by table lookup or through Apply,
// and Show turns moment and offset into calendar fields. A zone file can also carry a footer rule,
// which takes over from its last transition, so both sources may serve one object.
class ZoneRules : public vorn::TimeZone {
 public:
  /// The zone TZ=`tz` names. A value that is neither a zone file nor a
  /// rule, and "", are UTC.
  explicit ZoneRules(std::string tz) {
    if (!tz.empty() && tz[0] == ':') tz.erase(0, 1);
    if (tz.empty()) {
      rule_.standard = {0, false, "UTC"};
      return;
    }
    if (!tz.empty() && ReadZoneFile(tz)) return;
    // ParseRule writes its result only on success, so the fallback has to name UTC itself; a
    // default Rule would have an empty zone name.
    if (!ParseRule(tz, &rule_)) rule_ = Rule{{0, false, "UTC"}, {}, {}, {}};
  }

  std::optional<vorn::LocalTime> At(std::time_t t) const override {
    const int64_t when = t;
    if (!times_.empty() || !types_.empty()) {
      // Before the first transition, or in a file without any, the first type applies. This also
      // guarantees the lookup below a transition at or before the moment.
      if (times_.empty() || when < times_.front()) return Show(when, types_[0]);
      // Without a footer the lookup below keeps the last transition's type in force for good.
      if (when >= times_.back() && has_footer_) return Show(when, Apply(when));
      // upper_bound finds the first transition after the moment, so one step back is the one in
      // force. With times 100 and 200, both 100 and 150 give index 0.
      const size_t i = static_cast<size_t>(
          std::upper_bound(times_.begin(), times_.end(), when) -
          times_.begin() - 1);
      return Show(when, types_[indexes_[i]]);
    }
    return Show(when, Apply(when));
  }

 private:
  struct Type {
    int64_t east = 0;  // seconds east of UTC
    bool dst = false;
    std::string name;
  };
  // A day of the year on which summer time starts or ends, and the local
  // time of day of the change.
  struct Change {
    char kind = 'M';  // 'J': Julian day without 29 Feb, 'D': 0-based day
    int month = 0, week = 0, weekday = 0, day = 0;
    int64_t time = 7200;
  };
  // start and end mean something only when summer is set. Start is told on the standard clock, end
  // on the summer clock.
  struct Rule {
    Type standard;
    std::optional<Type> summer;
    Change start, end;
  };

  // Days from 1970-01-01 to the given date, negative before it. Years are counted from March,
  // which puts the leap day last, in eras of 400 years or 146097 days. For 1970-01-01 the era is 4
  // and doe 135080: 584388 + 135080 - 719468 = 0.
  static int64_t DaysFromCivil(int64_t y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
  }
  static bool Leap(int64_t y) {
    return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
  }
  static int MonthDays(int64_t y, int m) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && Leap(y) ? 29 : kDays[m - 1];
  }
  // Rounds down where C++ division rounds toward zero. Second -1 thus falls on day -1, at 86399
  // seconds into it, not on day 0 with a negative time.
  static int64_t FloorDiv(int64_t a, int64_t b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
  }

  static std::optional<vorn::LocalTime> Show(int64_t t, const Type& type) {
    const int64_t local = t + type.east;
    const int64_t days = FloorDiv(local, 86400);
    const int64_t secs = local - days * 86400;
    // Days to civil date, after Howard Hinnant's algorithm.
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March here: 0 is March and 10 is January, hence the year is raised by one
    // for January and February.
    const int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const int64_t y = yoe + era * 400 + (m <= 2);
    // tm_year is an int, so a year that does not fit has no answer.
    if (y - 1900 > INT32_MAX || y - 1900 < INT32_MIN) return std::nullopt;
    vorn::LocalTime out;
    out.tm.tm_year = static_cast<int>(y - 1900);
    out.tm.tm_mon = m - 1;
    out.tm.tm_mday = d;
    out.tm.tm_hour = static_cast<int>(secs / 3600);
    out.tm.tm_min = static_cast<int>(secs / 60 % 60);
    out.tm.tm_sec = static_cast<int>(secs % 60);
    // Day 0 gives 11 % 7 = 4, Thursday. Adding 11 keeps the sum positive for days before 1970,
    // where days % 7 can be as low as -6.
    out.tm.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970: Thu
    out.tm.tm_yday = static_cast<int>(days - DaysFromCivil(y, 1, 1));
    out.tm.tm_isdst = type.dst ? 1 : 0;
    out.tm.tm_gmtoff = static_cast<long>(type.east);
    // The type may be a temporary returned by Apply, so a pointer into its name would dangle; the
    // name is handed over in out.zone.
    out.tm.tm_zone = nullptr;
    out.zone = type.name;
    return out;
  }

  // The moment, in seconds since the epoch, at which `c` happens in `year`
  // on a clock `east` seconds east of UTC.
  static int64_t ChangeAt(const Change& c, int64_t year, int64_t east) {
    // The C library counts the days of a year up to 1970 from 1 January
    // 1970, so before 1970 summer time falls on 1970's calendar.
    const int64_t jan1 = DaysFromCivil(year, 1, 1);
    int64_t day = year > 1970 ? jan1 : 0;
    switch (c.kind) {
      case 'J':
        // Day 60 is 1 March in every year, so leap years shift it and later days by one.
        day += c.day - 1 + (Leap(year) && c.day >= 60 ? 1 : 0);
        break;
      case 'D':
        day += c.day;
        break;
      default: {
        const int64_t first = DaysFromCivil(year, c.month, 1);
        const int first_wday = static_cast<int>(((first % 7) + 11) % 7);
        // M3.2.0 in 2021: 1 March is a Monday, so the first Sunday is the 7th and the second the
        // 14th. Week 5 means the last such weekday, and the loop steps back when the month has
        // only four.
        int mday = 1 + (c.weekday - first_wday + 7) % 7 + (c.week - 1) * 7;
        while (mday > MonthDays(year, c.month)) mday -= 7;
        day += first - jan1 + mday - 1;
      }
    }
    // Subtracting the offset turns local time into UTC: 02:00 at east -18000 is 07:00 UTC.
    return day * 86400 + c.time - east;
  }

  Type Apply(int64_t t) const {
    if (!rule_.summer) return rule_.standard;
    const int64_t days = FloorDiv(t, 86400);
    // The year of `t` in UTC, as the C library takes it.
    int64_t year = 1970 + FloorDiv(days, 366);
    while (DaysFromCivil(year + 1, 1, 1) <= days) ++year;
    const int64_t start = ChangeAt(rule_.start, year, rule_.standard.east);
    const int64_t end = ChangeAt(rule_.end, year, rule_.summer->east);
    // When start comes after end, as south of the equator, summer spans New Year and covers both
    // ends of the year. The start moment belongs to summer, the end moment no longer does.
    const bool summer =
        start > end ? (t < end || t >= start) : (t >= start && t < end);
    return summer ? *rule_.summer : rule_.standard;
  }

  // ---- POSIX rules ----

  static bool ParseName(const std::string& s, size_t* at, std::string* name) {
    size_t i = *at;
    // The bracketed form allows digits and signs in a name, as in "<-03>3".
    if (i < s.size() && s[i] == '<') {
      const size_t close = s.find('>', i);
      if (close == std::string::npos) return false;
      *name = s.substr(i + 1, close - i - 1);
      *at = close + 1;
      return name->size() >= 3;
    }
    while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
    if (i - *at < 3) return false;
    *name = s.substr(*at, i - *at);
    *at = i;
    return true;
  }

  // [+-]hh[:mm[:ss]] in seconds, the sign as written.
  static bool ParseClock(const std::string& s, size_t* at, int64_t* secs) {
    size_t i = *at;
    int sign = 1;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      if (s[i] == '-') sign = -1;
      ++i;
    }
    // The sign is applied to the whole sum, so "-5:30" is -19800 and not -16200.
    int64_t total = 0;
    for (int part = 0; part < 3; ++part) {
      if (part > 0) {
        if (i >= s.size() || s[i] != ':') break;
        ++i;
      }
      if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) {
        return false;
      }
      int64_t v = 0;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        v = v * 10 + (s[i++] - '0');
      }
      total += v * (part == 0 ? 3600 : part == 1 ? 60 : 1);
    }
    *secs = sign * total;
    *at = i;
    return true;
  }

  static bool ParseNumber(const std::string& s, size_t* at, int* n) {
    size_t i = *at;
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
    int v = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      v = v * 10 + (s[i++] - '0');
    }
    *n = v;
    *at = i;
    return true;
  }

  static bool ParseChange(const std::string& s, size_t* at, Change* c) {
    size_t i = *at;
    if (i < s.size() && s[i] == 'M') {
      ++i;
      c->kind = 'M';
      // Each length check comes before the s[i++] that reads and consumes the dot.
      if (!ParseNumber(s, &i, &c->month) || i >= s.size() || s[i++] != '.' ||
          !ParseNumber(s, &i, &c->week) || i >= s.size() || s[i++] != '.' ||
          !ParseNumber(s, &i, &c->weekday)) {
        return false;
      }
      // ChangeAt relies on these ranges: MonthDays indexes its table by month.
      if (c->month < 1 || c->month > 12 || c->week < 1 || c->week > 5 ||
          c->weekday > 6) {
        return false;
      }
    } else {
      c->kind = 'D';
      if (i < s.size() && s[i] == 'J') {
        c->kind = 'J';
        ++i;
      }
      if (!ParseNumber(s, &i, &c->day)) return false;
    }
    c->time = 7200;
    if (i < s.size() && s[i] == '/') {
      ++i;
      // The time may be signed or exceed 24 hours, which moves the change to a neighbouring day.
      if (!ParseClock(s, &i, &c->time)) return false;
    }
    *at = i;
    return true;
  }

  // Builds the rule in a local copy, so on failure the caller's rule stays untouched.
  static bool ParseRule(const std::string& s, Rule* rule) {
    size_t i = 0;
    Rule r;
    int64_t west = 0;
    if (!ParseName(s, &i, &r.standard.name) || !ParseClock(s, &i, &west)) {
      return false;
    }
    // POSIX counts offsets west of UTC as positive: "IST-5:30" gives west -19800 and east 19800.
    r.standard.east = -west;
    if (i == s.size()) {
      *rule = r;
      return true;
    }
    Type summer;
    summer.dst = true;
    if (!ParseName(s, &i, &summer.name)) return false;
    // Summer time is one hour ahead of standard unless the rule gives its own offset.
    summer.east = r.standard.east + 3600;
    if (i < s.size() && s[i] != ',') {
      if (!ParseClock(s, &i, &west)) return false;
      summer.east = -west;
    }
    r.summer = summer;
    // Without dates, the United States' rules of today, as glibc assumes.
    const std::string dates = i < s.size() ? s.substr(i) : ",M3.2.0,M11.1.0";
    size_t j = 0;
    if (j >= dates.size() || dates[j++] != ',' ||
        !ParseChange(dates, &j, &r.start) || j >= dates.size() ||
        dates[j++] != ',' || !ParseChange(dates, &j, &r.end) ||
        j != dates.size()) {
      return false;
    }
    *rule = r;
    return true;
  }

  // ---- Zone files (TZif) ----

  static int64_t Big(const std::string& d, size_t at, int bytes) {
    uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) {
      v = (v << 8) | static_cast<unsigned char>(d[at + static_cast<size_t>(k)]);
    }
    // Four-byte values are signed and need sign extension: FF FF B9 B0 is -18000.
    if (bytes == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
    return static_cast<int64_t>(v);
  }

  bool ReadZoneFile(const std::string& name) {
    const std::string path =
        name[0] == '/' ? name : "/usr/share/zoneinfo/" + name;
    if (name.find("..") != std::string::npos) return false;
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    const std::string d((std::istreambuf_iterator<char>(file)),
                        std::istreambuf_iterator<char>());
    if (d.size() < 44 || d.compare(0, 4, "TZif") != 0) return false;
    size_t at = 0;
    int time_bytes = 4;
    // From version 2 on, a file repeats its data with 8-byte times after the 4-byte block. The
    // first pass then only measures and skips that block.
    for (int pass = 0; pass < 2; ++pass) {
      if (d.size() < at + 44 || d.compare(at, 4, "TZif") != 0) return false;
      const char version = d[at + 4];
      const int64_t isut = Big(d, at + 20, 4), isstd = Big(d, at + 24, 4),
                    leap = Big(d, at + 28, 4), count = Big(d, at + 32, 4),
                    types = Big(d, at + 36, 4), chars = Big(d, at + 40, 4);
      at += 44;
      const size_t size =
          static_cast<size_t>(count * time_bytes + count + types * 6 + chars +
                              leap * (time_bytes + 4) + isstd + isut);
      // At least one type is required, because At falls back on types_[0].
      if (d.size() < at + size || types < 1) return false;
      if (pass == 0 && version >= '2') {
        at += size;
        time_bytes = 8;
        continue;
      }
      times_.clear();
      indexes_.clear();
      types_.clear();
      for (int64_t k = 0; k < count; ++k) {
        times_.push_back(
            Big(d, at + static_cast<size_t>(k * time_bytes), time_bytes));
      }
      size_t p = at + static_cast<size_t>(count * time_bytes);
      for (int64_t k = 0; k < count; ++k) {
        const unsigned char idx = static_cast<unsigned char>(d[p++]);
        // At uses this index unchecked, so one past the types rejects the file.
        if (idx >= types) return false;
        indexes_.push_back(idx);
      }
      const size_t names_at = p + static_cast<size_t>(types * 6);
      for (int64_t k = 0; k < types; ++k, p += 6) {
        Type t;
        t.east = Big(d, p, 4);
        t.dst = d[p + 4] != 0;
        const size_t name_at = static_cast<unsigned char>(d[p + 5]);
        if (name_at >= static_cast<size_t>(chars)) return false;
        // Names lie one after another, each ended by a NUL; c_str() cuts the copy at the first.
        t.name = d.substr(names_at + name_at).c_str();
        types_.push_back(t);
      }
      at += size;
      // The footer is a POSIX rule between two newlines after the 8-byte block. If it is empty or
      // does not parse, has_footer_ stays false.
      if (time_bytes == 8 && at < d.size() && d[at] == '\n') {
        const size_t close = d.find('\n', at + 1);
        if (close != std::string::npos && close > at + 1) {
          has_footer_ = ParseRule(d.substr(at + 1, close - at - 1), &rule_);
        }
      }
      return true;
    }
    return false;
  }

  // Runs parallel to indexes_: from times_[i] on, types_[indexes_[i]] is in force. The search in
  // At needs ascending order.
  std::vector<int64_t> times_;
  std::vector<unsigned char> indexes_;
  std::vector<Type> types_;
  bool has_footer_ = false;
  Rule rule_;
};

}  // namespace vorn::testing
