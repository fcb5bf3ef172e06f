/*
 * Turns typed values into text, either joined or through a printf-like format, and writes log
 * lines with an optional time, id, level and source position. Formatting reports its own mistakes
 * inside the text, as in "%!d(MISSING)", and does not fail. A line passes from Emit to Output,
 * which drops it below the threshold or else builds it in a shared buffer and hands it to the
 * writer under the logger's mutex. Threshold, clock and zone are read without that mutex. After
 * the write, Emit ends the process for a fatal line and throws for a panic.
 */
#include "log/log.h"

#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>

#include "base/local_time.h"

namespace vorn::log::vlog {

namespace {

// Until a logger is told the run's zone.
const vorn::UtcZone kUtc;

// Indexed by level, so the order must match the level constants; Output checks the range before it
// gets here.
constexpr const char* kLevelTags[kLevelCount] = {
    "[DEBUG]", "[INFO]", "[WARN]", "[ERROR]", "[PANIC]", "[FATAL]"};

// Widths and precisions can come from '*' arguments at run time; beyond this
// they only serve to exhaust memory.
constexpr int kMaxWidth = 1 << 16;

// The most bytes of text that StackTrace returns.
constexpr size_t kMaxTrace = 1 << 20;

template <class T>
void AppendInt(std::string& out, T v) {
  // Enough for any 64-bit integer, which takes at most 20 characters with its sign.
  char b[24];
  const auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}

// Floats print as Go's %v does: the shortest form that reads back exactly,
// in exponent notation when the exponent is below -4 or at least 6.
void AppendFloat(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  char b[64];
  // The scientific form is made first because its exponent decides the layout: 123456 has exponent
  // 5 and prints as "123456", while 1000000 has 6 and prints as "1e+06".
  auto r = std::to_chars(b, b + sizeof b, f, std::chars_format::scientific);
  const std::string_view sci(b, r.ptr - b);
  const size_t e = sci.find('e');
  int exp = 0;
  if (e != std::string_view::npos) {
    // from_chars takes a '-' but no '+', so a plus sign is stepped over.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1),
                    sci.data() + sci.size(), exp);
  }
  if (exp < -4 || exp >= 6) {
    out += sci;
    return;
  }
  r = std::to_chars(b, b + sizeof b, f, std::chars_format::fixed);
  out.append(b, r.ptr);
}

void AppendPointer(std::string& out, const void* p) {
  if (p == nullptr) {
    out += "<nil>";
    return;
  }
  char b[24];
  const auto r =
      std::to_chars(b, b + sizeof b, reinterpret_cast<uintptr_t>(p), 16);
  out += "0x";
  out.append(b, r.ptr);
}

bool IsText(const internal::Value& v) {
  return v.kind == internal::Value::kText || v.kind == internal::Value::kChar;
}

void AppendValue(std::string& out, const internal::Value& v) {
  using V = internal::Value;
  switch (v.kind) {
    case V::kText:
    case V::kChar:
      out += v.text;
      break;
    case V::kBool:
      out += v.b ? "true" : "false";
      break;
    case V::kInt:
      AppendInt(out, v.i);
      break;
    case V::kUint:
      AppendInt(out, v.u);
      break;
    case V::kFloat:
      AppendFloat(out, v.f);
      break;
    case V::kPointer:
      AppendPointer(out, v.p);
      break;
    case V::kOther:
      out += v.owned;
      break;
  }
}

// One C conversion of a single argument, built from a directive that this file
// composed itself.
template <class T>
void AppendC(std::string& out, const std::string& directive, T arg) {
  char small[128];
  // snprintf returns the full length even when it had to cut. A longer result is formatted again
  // straight into `out`, with one extra byte for the terminating null that is then trimmed off.
  const int n = std::snprintf(small, sizeof small, directive.c_str(), arg);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, n);
    return;
  }
  const size_t old = out.size();
  out.resize(old + n + 1);
  std::snprintf(out.data() + old, n + 1, directive.c_str(), arg);
  out.resize(old + n);
}

// Widths count bytes, not characters. A width of -1 (none given) or one no larger than the text
// adds nothing.
void Pad(std::string& out, std::string_view text, bool left, int width) {
  const size_t fill = width > 0 && static_cast<size_t>(width) > text.size()
                          ? width - text.size()
                          : 0;
  if (!left) out.append(fill, ' ');
  out += text;
  if (left) out.append(fill, ' ');
}

// One parsed conversion; -1 in width or prec means that none was given. Flags "-", width 8 and
// precision 3 with length "ll" and 'd' give the C directive "%-8.3lld".
struct Directive {
  std::string flags;
  int width = -1;
  int prec = -1;
  char conv = 0;

  bool Left() const { return flags.find('-') != std::string::npos; }
  // The C directive for `conv`, with `length` as the length modifier.
  std::string C(const char* length, char c) const {
    std::string s = "%" + flags;
    if (width >= 0) AppendInt(s, width);
    if (prec >= 0) {
      s += '.';
      AppendInt(s, prec);
    }
    return s + length + c;
  }
};

// Marks a value that does not suit its conversion but still shows it: the text abc under %d prints
// as "%!d(abc)".
void AppendBad(std::string& out, char conv, const internal::Value& v) {
  out += "%!";
  out += conv;
  out += '(';
  AppendValue(out, v);
  out += ')';
}

void AppendConversion(std::string& out, const Directive& s,
                      const internal::Value& v) {
  using V = internal::Value;
  const bool is_int = v.kind == V::kInt || v.kind == V::kUint;
  switch (s.conv) {
    case 'd':
    case 'i':
      if (v.kind == V::kInt) {
        AppendC(out, s.C("ll", 'd'), v.i);
      } else if (v.kind == V::kUint) {
        // Switches to 'u' so that an unsigned value above the signed range does not print as
        // negative.
        AppendC(out, s.C("ll", 'u'), v.u);
      } else if (v.kind == V::kChar) {
        AppendC(out, s.C("", 'd'), static_cast<int>(v.text[0]));
      } else {
        AppendBad(out, s.conv, v);
      }
      return;
    case 'u':
    case 'o':
    case 'x':
    case 'X':
      if (is_int) {
        AppendC(out, s.C("ll", s.conv), v.u);
      } else if (v.kind == V::kChar) {
        AppendC(out, s.C("", s.conv),
                static_cast<unsigned>(static_cast<unsigned char>(v.text[0])));
      } else {
        AppendBad(out, s.conv, v);
      }
      return;
    case 'c':
      if (is_int || v.kind == V::kChar) {
        const int c = v.kind == V::kChar ? static_cast<unsigned char>(v.text[0])
                      : v.kind == V::kInt ? static_cast<int>(v.i)
                                          : static_cast<int>(v.u);
        AppendC(out, s.C("", 'c'), c);
      } else {
        AppendBad(out, s.conv, v);
      }
      return;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (v.kind == V::kFloat) {
        AppendC(out, s.C("", s.conv), v.f);
      } else {
        AppendBad(out, s.conv, v);
      }
      return;
    case 'p':
      if (v.kind == V::kPointer || v.kind == V::kText) {
        std::string p;
        // For text this is the address of its characters, not the characters. Only the width and
        // the '-' flag apply.
        AppendPointer(p, v.kind == V::kPointer ? v.p : v.text.data());
        Pad(out, p, s.Left(), s.width);
      } else {
        AppendBad(out, s.conv, v);
      }
      return;
    case 't':
      if (v.kind != V::kBool) {
        AppendBad(out, s.conv, v);
        return;
      }
      // A bool shares the text path below, so width and precision work on "true" and "false" too.
      [[fallthrough]];
    case 's':
    case 'v': {
      // %s takes text, characters and values already turned into text; %v takes all kinds.
      if (s.conv == 's' && !IsText(v) && v.kind != V::kOther) {
        AppendBad(out, s.conv, v);
        return;
      }
      std::string text;
      AppendValue(text, v);
      std::string_view t = text;
      // The cut comes before the padding: %5.2s of "hello" gives three spaces and "he".
      if (s.prec >= 0 && t.size() > static_cast<size_t>(s.prec)) {
        t = t.substr(0, s.prec);
      }
      Pad(out, t, s.Left(), s.width);
      return;
    }
    default:
      out += "%!";
      out += s.conv;
      out += "(BADVERB)";
  }
}

// Moves p past the digits, even those beyond the limit, so that parsing goes on at the right
// place. The value stops growing once it is above kMaxWidth, so it cannot overflow: 99999999 stops
// at 99999 and returns 65536. No digits give 0, which makes "%.f" precision 0.
int ParseNumber(const char*& p) {
  long n = 0;
  while (*p >= '0' && *p <= '9') {
    if (n <= kMaxWidth) n = n * 10 + (*p - '0');
    ++p;
  }
  return static_cast<int>(std::min<long>(n, kMaxWidth));
}

// A '*' argument; false when it is missing or not an integer.
bool StarArg(std::span<const internal::Value> values, size_t& ai, int& n) {
  if (ai >= values.size()) return false;
  // The argument is used up even when its kind is wrong, so the conversion that follows takes the
  // next one.
  const internal::Value& v = values[ai++];
  long long x = 0;
  if (v.kind == internal::Value::kInt) {
    x = v.i;
  } else if (v.kind == internal::Value::kUint) {
    // Compared while still unsigned; narrowing first could turn a huge value negative.
    x = v.u > static_cast<unsigned long long>(kMaxWidth)
            ? kMaxWidth
            : static_cast<int>(v.u);
  } else {
    return false;
  }
  n = static_cast<int>(std::clamp<long long>(x, -kMaxWidth, kMaxWidth));
  return true;
}

}  // namespace

namespace internal {

void InvalidFormatOrArguments(const char*) {}

// Puts a space only between neighbours that are both not text: 1, 2, "a", 3 gives "1 2a3".
std::string JoinPrint(std::span<const Value> values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0 && !IsText(values[i - 1]) && !IsText(values[i])) out += ' ';
    AppendValue(out, values[i]);
  }
  return out;
}

std::string JoinLine(std::span<const Value> values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    AppendValue(out, values[i]);
  }
  out += '\n';
  return out;
}

// Walks the format once, with `ai` as the next unused argument; '*' widths and precisions take
// theirs before the value they apply to.
std::string FormatValues(const char* format, std::span<const Value> values) {
  std::string out;
  size_t ai = 0;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    ++p;
    if (*p == '%') {
      out += '%';
      continue;
    }
    Directive s;
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') {
      s.flags += *p++;
    }
    bool bad_star = false;
    if (*p == '*') {
      ++p;
      if (!StarArg(values, ai, s.width)) bad_star = true;
      // As in C, a negative width from '*' means left-aligned: -8 becomes the flag '-' and width
      // 8.
      if (s.width < 0) {
        s.flags += '-';
        s.width = -s.width;
      }
    } else if (*p >= '0' && *p <= '9') {
      s.width = ParseNumber(p);
    }
    if (*p == '.') {
      ++p;
      s.prec = 0;
      if (*p == '*') {
        ++p;
        if (!StarArg(values, ai, s.prec)) bad_star = true;
        if (s.prec < 0) s.prec = -1;
      } else {
        s.prec = ParseNumber(p);
      }
    }
    while (IsLengthModifier(p)) ++p;
    // Also reached by a lone '%' at the end. It must leave the loop here, since the loop's ++p
    // would step past the terminating null.
    if (*p == '\0') {
      out += "%!(NOVERB)";
      break;
    }
    s.conv = *p;
    // The value still prints, without width or precision: "%*d" with "x" and 5 gives
    // "%!(BADWIDTH)5".
    if (bad_star) {
      out += "%!(BADWIDTH)";
      s.width = -1;
      s.prec = -1;
    }
    if (ai >= values.size()) {
      out += "%!";
      out += s.conv;
      out += "(MISSING)";
      continue;
    }
    AppendConversion(out, s, values[ai++]);
  }
  // Arguments left over are shown, not lost: "%d" with 1, 2 and 3 gives "1%!(EXTRA 2, 3)".
  if (ai < values.size()) {
    out += "%!(EXTRA ";
    for (size_t i = ai; i < values.size(); ++i) {
      if (i > ai) out += ", ";
      AppendValue(out, values[i]);
    }
    out += ')';
  }
  return out;
}

}  // namespace internal

// write may take only part of the line, so the rest is sent again until nothing is left. After an
// error, the start of the line may already be out.
vorn::Error FdWriter::Write(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return vorn::Error::Msg("write: " +
                              std::generic_category().message(errno));
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Covers the calling thread only, whatever the argument, and at most 128 frames.
std::string StackTrace(bool /*all_threads*/) {
  void* frames[128];
  const int n = ::backtrace(frames, 128);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    // backtrace_symbols gives null when it has no memory; the bare addresses are used then.
    if (symbols != nullptr) {
      out += symbols[i];
    } else {
      AppendPointer(out, frames[i]);
    }
    if (out.size() >= kMaxTrace) {
      out.resize(kMaxTrace);
      break;
    }
  }
  // The strings lie in the same block as the array, so one free releases both.
  std::free(symbols);
  return out;
}

// Keeps the writer's pointer, so the writer must live as long as lines are written. The zone
// starts as UTC and is never null.
Logger::Logger(Writer* out_, std::string prefix_, int flags)
    : prefix(std::move(prefix_)),
      flag(flags),
      out(out_),
      now_(&std::chrono::system_clock::now),
      zone_(&kUtc) {}

vorn::Error Logger::Output(std::string_view id, int level,
                           const std::source_location& loc,
                           std::string_view text) {
  if (level < kDebug || level > kFatal) {
    return vorn::Error::Msg("log: unknown level " + std::to_string(level));
  }
  // A dropped line costs no lock, is not counted in levelStats and returns no error.
  if (level < Level.load()) return {};
  // Read before the lock is taken, so lines from two threads can come out slightly out of time
  // order.
  const auto now = now_.load()();
  const vorn::TimeZone& zone = *zone_.load();

  std::lock_guard<std::mutex> lock(mu);
  // Counted before the write, so a line that the writer fails on counts too.
  ++levelStats[level];
  buf.clear();
  buf += prefix;
  if (flag & (kDate | kTime | kMicroseconds)) {
    // floor keeps the fraction positive before 1970 as well: -0.25 s splits into -1 s and .750000.
    const auto secs = std::chrono::floor<std::chrono::seconds>(now);
    const std::time_t t = std::chrono::system_clock::to_time_t(secs);
    if (flag & kDate) {
      buf += vorn::LocalStamp(zone, t, vorn::StampParts::kDate);
      buf += ' ';
    }
    if (flag & (kTime | kMicroseconds)) {
      buf += vorn::LocalStamp(zone, t, vorn::StampParts::kTime);
      if (flag & kMicroseconds) {
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(now - secs);
        char b[24];
        std::snprintf(b, sizeof b, ".%06lld",
                      static_cast<long long>(us.count()));
        buf += b;
      }
      buf += ' ';
    }
  }
  if (!id.empty()) {
    buf += '[';
    buf += id;
    buf += ']';
  }
  if (flag & kLevel) buf += kLevelTags[level];
  if (flag & (kLongFile | kShortFile)) {
    std::string_view file = loc.file_name();
    if (file.empty()) file = "???";
    if (flag & kShortFile) {
      // Cuts after the last marker: "/a/src/log/log.cc" becomes "log/log.cc" with kModule and
      // "log.cc" without. A path lacking the marker stays whole.
      const std::string_view marker = (flag & kModule) ? "/src/" : "/";
      const size_t at = file.rfind(marker);
      if (at != std::string_view::npos) file.remove_prefix(at + marker.size());
    }
    buf += ' ';
    buf += file;
    buf += ':';
    AppendInt(buf, loc.line());
    buf += ": ";
  }
  buf += text;
  if (text.empty() || text.back() != '\n') buf += '\n';
  // The whole line goes out in one call under the mutex, so lines from different threads do not
  // mix.
  return out->Write(buf);
}

// Exit and throw do not depend on the output: a fatal line below the threshold, or one that failed
// to write, still ends the process. Output has released the mutex by then, so code run at exit can
// log.
void Logger::Emit(std::string_view id, int level,
                  const std::source_location& loc, std::string text) {
  (void)Output(id, level, loc, text);
  if (level == kFatal) std::exit(1);
  if (level == kPanic) throw PanicError(text);
}

std::array<int64_t, kLevelCount> Logger::Stat() {
  std::lock_guard<std::mutex> lock(mu);
  return levelStats;
}

int Logger::Flags() {
  std::lock_guard<std::mutex> lock(mu);
  return flag;
}

void Logger::SetFlags(int flags) {
  std::lock_guard<std::mutex> lock(mu);
  flag = flags;
}

std::string Logger::Prefix() {
  std::lock_guard<std::mutex> lock(mu);
  return prefix;
}

void Logger::SetPrefix(std::string p) {
  std::lock_guard<std::mutex> lock(mu);
  prefix = std::move(p);
}

// Stored atomically because Output reads the threshold without the mutex.
void Logger::SetOutputLevel(int level) {
  std::lock_guard<std::mutex> lock(mu);
  Level.store(level);
}

// `now` must not be null: Output calls it without a check.
void Logger::SetClock(Clock now) { now_.store(now); }

// Only the pointer is kept, so the zone must outlive its use here; null goes back to UTC.
void Logger::SetZone(const vorn::TimeZone* zone) {
  zone_.store(zone != nullptr ? zone : &kUtc);
}

Logger& Std() {
  // Never destroyed: lines may still be written from other objects'
  // destructors at exit.
  static Logger* const std_logger = new Logger(new FdWriter(2), "", kStdFlags);
  return *std_logger;
}

// Acts on the one shared logger, so it changes the threshold for all users of Std().
void SetOutputLevel(int level) { Std().SetOutputLevel(level); }

}  // namespace vorn::log::vlog
