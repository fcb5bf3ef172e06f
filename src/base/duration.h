// Durations as texts: written in one of the tool's two styles, and read
// from the unit-letter form ("1h30m", "300ms", "-0.5h").
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn {

/// How FormatDuration writes a span. Each style is what a part of the tool
/// has always shown; they are kept apart, not merged.
enum class DurationStyle {
  /// Hours, minutes and seconds with unit letters ("1m30.25s", "2h0m0s"),
  /// seconds with up to nine decimals and no trailing zeros; below one
  /// second in "ms", "µs" or "ns"; "0s" for zero; a negative span with "-".
  /// The push summary's elapsed time.
  kUnitLetters,
  /// A clock face of whole seconds (the fraction dropped): "m:ss" below an
  /// hour, else "h:mm:ss"; a negative span reads as zero. The upload's
  /// time left.
  kClockFace,
};

namespace duration_internal {

// `digits` decimals of `v` (a count of 10^-digits units), trailing zeros
// and a bare point left out.
inline std::string Decimal(uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  std::string frac = std::to_string(v % scale);
  frac.insert(0, static_cast<size_t>(digits) - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) out += "." + frac;
  return out;
}

inline std::string TwoDigits(int64_t v) {
  return (v < 10 ? "0" : "") + std::to_string(v);
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr uint64_t kLimit = uint64_t{1} << 63;

// Leading decimal digits of `s`; false on overflow past 1<<63.
inline bool LeadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading fraction digits of `s`: the digits as a number and the power of
// ten they are scaled by. Digits beyond what fits only lose precision.
inline void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

inline uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

}  // namespace duration_internal

/// `d` written in `style`. Never fails.
inline std::string FormatDuration(std::chrono::nanoseconds d,
                                  DurationStyle style) {
  using duration_internal::Decimal;
  using duration_internal::TwoDigits;
  const int64_t ns = d.count();
  if (style == DurationStyle::kClockFace) {
    const int64_t total = ns > 0 ? ns / 1'000'000'000 : 0;
    const int64_t hours = total / 3600;
    const std::string rest =
        TwoDigits(total / 60 % 60) + ":" + TwoDigits(total % 60);
    if (hours > 0) return std::to_string(hours) + ":" + rest;
    return std::to_string(total / 60 % 60) + ":" + TwoDigits(total % 60);
  }
  if (ns == 0) return "0s";
  const bool negative = ns < 0;
  const uint64_t u =
      negative ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = Decimal(u, 3) + "µs";
  } else if (u < 1000000000) {
    out = Decimal(u, 6) + "ms";
  } else {
    constexpr uint64_t kMinute = 60000000000ULL;
    out = Decimal(u % kMinute, 9) + "s";
    const uint64_t minutes = u / kMinute;
    if (minutes > 0) {
      out = std::to_string(minutes % 60) + "m" + out;
      if (minutes >= 60) out = std::to_string(minutes / 60) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

/// A duration in unit-letter form: an optional sign, then one or more
/// decimal numbers (a fraction allowed, at least one digit on either side
/// of the point) each followed by a unit (ns, us, µs, μs, ms, s, m, h);
/// "0" alone is zero. A text of another form, or a span that nanoseconds in
/// 64 bits cannot hold, is the error "invalid duration".
inline vorn::Result<std::chrono::nanoseconds> ParseDuration(
    std::string_view s) {
  using std::chrono::nanoseconds;
  using namespace duration_internal;
  const vorn::Error bad = vorn::Error::Msg("invalid duration");
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return bad;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return bad;
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return bad;
    const bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      LeadingFraction(s, f, scale);
      post = before != s.size();
    }
    if (!pre && !post) return bad;
    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || IsDigit(s[i]))) ++i;
    if (i == 0) return bad;
    const uint64_t unit = UnitNanos(s.substr(0, i));
    s.remove_prefix(i);
    if (unit == 0) return bad;
    if (v > kLimit / unit) return bad;
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) *
                                 (static_cast<double>(unit) / scale));
      if (v > kLimit) return bad;
    }
    total += v;
    if (total > kLimit) return bad;
  }
  if (neg) {
    // -(1<<63) is the one value whose negation does not fit.
    if (total == kLimit)
      return nanoseconds(std::numeric_limits<int64_t>::min());
    return nanoseconds(-static_cast<int64_t>(total));
  }
  if (total > kLimit - 1) return bad;
  return nanoseconds(static_cast<int64_t>(total));
}

}  // namespace vorn
