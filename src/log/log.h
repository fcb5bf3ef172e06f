// The leveled logger: lines of a local date, a time with microseconds, an
// optional request id, a level tag, the caller's source file and line, and a
// message, written to a replaceable destination in one write per line.
//
// `Std()` is the process-wide logger on standard error. All operations of a
// Logger are safe to call from several threads: the lock serialises whole
// lines and every change of the logger's settings.
//
// Values and formats. The operations without "f" take one or more values of
// these kinds: texts (std::string, std::string_view, const char*, char
// arrays, char), bool, integers, enums, floating-point numbers, pointers and
// vorn::Error (its text, "<nil>" for no error). `Print`, `Fatal` and `Panic`
// join them as a print does (a blank only between two values neither of
// which is a text); the others join them as a line (a blank between every
// two values and a newline at the end). The "f" operations take a
// printf-style format that is checked against the argument types at compile
// time; any integer fits %d/%i/%u/%o/%x/%X/%c, any floating-point number
// %f/%e/%g/%a, a text or an error %s, a bool %t, a pointer %p, and any value
// %v. Length modifiers (l, ll, z, ...) are accepted and ignored.
//
// Failure: a write error is returned by Output and ignored by the level
// operations. The fatal operations end the process with exit status 1 after
// writing. The panic operations throw vlog::PanicError after writing; they
// are the one place in the tool where an exception is raised on purpose, and
// a caller that uses them must catch it before it leaves its module.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/local_time.h"

namespace vorn::log::vlog {

// Levels, lowest first.
inline constexpr int kDebug = 0;
inline constexpr int kInfo = 1;
inline constexpr int kWarn = 2;
inline constexpr int kError = 3;
inline constexpr int kPanic = 4;
inline constexpr int kFatal = 5;
inline constexpr int kLevelCount = 6;

// Header bits of a logger's flags.
inline constexpr int kDate = 1;          // 2009/01/23
inline constexpr int kTime = 2;          // 01:23:23
inline constexpr int kMicroseconds = 4;  // .123123, implies kTime
inline constexpr int kLongFile = 8;      // /a/b/src/c/d.cc:23
inline constexpr int kShortFile = 16;    // d.cc:23, overrides kLongFile
inline constexpr int kModule = 32;       // with kShortFile: c/d.cc:23
inline constexpr int kLevel = 64;        // [INFO]
inline constexpr int kStdFlags =
    kDate | kTime | kMicroseconds | kShortFile | kModule | kLevel;  // 119

/// Destination of log lines. Each line arrives in one call.
class Writer {
 public:
  virtual ~Writer() = default;
  /// Writes the whole line; an error tells why it could not.
  virtual vorn::Error Write(std::string_view line) = 0;
};

/// Writes to a file descriptor that it does not own and never closes.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  vorn::Error Write(std::string_view line) override;

 private:
  int fd_;
};

/// Thrown by the panic operations after their line is written; what() is
/// the line's message.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace internal {

// One value of a log call, viewed without copying where possible. A Value
// may refer to the caller's argument and lives no longer than the call.
struct Value {
  enum Kind { kText, kChar, kBool, kInt, kUint, kFloat, kPointer, kOther };
  Kind kind = kOther;
  std::string_view text;  // kText, kChar (one character)
  bool b = false;
  long long i = 0;           // kInt
  unsigned long long u = 0;  // kUint, and kInt as unsigned of its own width
  double f = 0;
  const void* p = nullptr;
  std::string owned;  // kOther: the value's text
};

// Type categories that a format conversion is checked against.
enum class Category { kText, kChar, kBool, kInt, kFloat, kPointer, kOther };

template <class>
inline constexpr bool kUnsupported = false;

template <class T>
constexpr Category CategoryOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, char>) {
    return Category::kChar;
  } else if constexpr (std::is_same_v<U, bool>) {
    return Category::kBool;
  } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
    return Category::kInt;
  } else if constexpr (std::is_floating_point_v<U>) {
    return Category::kFloat;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view> ||
                       std::is_same_v<std::decay_t<U>, char*> ||
                       std::is_same_v<std::decay_t<U>, const char*>) {
    return Category::kText;
  } else if constexpr (std::is_pointer_v<std::decay_t<U>> ||
                       std::is_null_pointer_v<U>) {
    return Category::kPointer;
  } else if constexpr (std::is_same_v<U, vorn::Error>) {
    return Category::kOther;
  } else {
    static_assert(kUnsupported<U>, "this type cannot be logged");
    return Category::kOther;
  }
}

template <class T>
Value MakeValue(const T& v) {
  using U = std::remove_cvref_t<T>;
  Value out;
  if constexpr (std::is_same_v<U, char>) {
    out.kind = Value::kChar;
    out.text = std::string_view(&v, 1);
  } else if constexpr (std::is_same_v<U, bool>) {
    out.kind = Value::kBool;
    out.b = v;
  } else if constexpr (std::is_enum_v<U>) {
    return MakeValue(static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    out.kind = Value::kInt;
    out.i = v;
    out.u = static_cast<std::make_unsigned_t<U>>(v);
  } else if constexpr (std::is_integral_v<U>) {
    out.kind = Value::kUint;
    out.u = v;
  } else if constexpr (std::is_floating_point_v<U>) {
    out.kind = Value::kFloat;
    out.f = static_cast<double>(v);
  } else if constexpr (std::is_array_v<U> &&
                       std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>,
                                      char>) {
    out.kind = Value::kText;
    out.text = std::string_view(v, strnlen(v, std::extent_v<U>));
  } else if constexpr (std::is_same_v<std::decay_t<U>, char*> ||
                       std::is_same_v<std::decay_t<U>, const char*>) {
    if (v == nullptr) {
      out.owned = "<nil>";
    } else {
      out.kind = Value::kText;
      out.text = v;
    }
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    out.kind = Value::kText;
    out.text = std::string_view(v);
  } else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>) {
    out.kind = Value::kPointer;
    out.p = static_cast<const void*>(v);
  } else if constexpr (std::is_same_v<U, vorn::Error>) {
    out.owned = v ? v.Text() : std::string("<nil>");
  } else {
    static_assert(kUnsupported<U>, "this type cannot be logged");
  }
  return out;
}

// Not constexpr on purpose: reaching it while checking a format at compile
// time makes the call ill-formed, and the compiler names this function.
void InvalidFormatOrArguments(const char* why);

// True when `p` points at a length modifier. 't' is one only before an
// integer conversion; otherwise it is the bool conversion %t.
constexpr bool IsLengthModifier(const char* p) {
  switch (*p) {
    case 'h':
    case 'l':
    case 'L':
    case 'q':
    case 'j':
    case 'z':
      return true;
    case 't':
      for (++p; IsLengthModifier(p); ++p) {
      }
      return *p == 'd' || *p == 'i' || *p == 'u' || *p == 'o' || *p == 'x' ||
             *p == 'X';
    default:
      return false;
  }
}

// Compile-time check of a printf-style format against argument categories.
consteval void CheckFormat(const char* f, const Category* args, int n) {
  auto need = [&](int& ai) {
    if (ai >= n) InvalidFormatOrArguments("too few arguments for the format");
    return args[ai++];
  };
  auto is_int = [](Category c) {
    return c == Category::kInt || c == Category::kChar;
  };
  int ai = 0;
  for (int i = 0; f[i] != '\0'; ++i) {
    if (f[i] != '%') continue;
    ++i;
    if (f[i] == '%') continue;
    while (f[i] == '-' || f[i] == '+' || f[i] == ' ' || f[i] == '#' ||
           f[i] == '0') {
      ++i;
    }
    if (f[i] == '*') {
      if (!is_int(need(ai))) InvalidFormatOrArguments("* takes an integer");
      ++i;
    }
    while (f[i] >= '0' && f[i] <= '9') ++i;
    if (f[i] == '.') {
      ++i;
      if (f[i] == '*') {
        if (!is_int(need(ai))) InvalidFormatOrArguments("* takes an integer");
        ++i;
      }
      while (f[i] >= '0' && f[i] <= '9') ++i;
    }
    while (IsLengthModifier(f + i)) ++i;
    const char conv = f[i];
    if (conv == '\0') InvalidFormatOrArguments("format ends in a conversion");
    const Category c = need(ai);
    switch (conv) {
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X':
      case 'c':
        if (!is_int(c)) InvalidFormatOrArguments("conversion needs an integer");
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (c != Category::kFloat) {
          InvalidFormatOrArguments("conversion needs a floating-point number");
        }
        break;
      case 's':
        if (c != Category::kText && c != Category::kChar &&
            c != Category::kOther) {
          InvalidFormatOrArguments("%s needs a text or an error");
        }
        break;
      case 't':
        if (c != Category::kBool) InvalidFormatOrArguments("%t needs a bool");
        break;
      case 'p':
        if (c != Category::kPointer && c != Category::kText) {
          InvalidFormatOrArguments("%p needs a pointer");
        }
        break;
      case 'v':
        break;
      default:
        InvalidFormatOrArguments("unknown conversion");
    }
  }
  if (ai != n) InvalidFormatOrArguments("too many arguments for the format");
}

// Runtime joiners and formatter over already made values.
std::string JoinPrint(std::span<const Value> values);
std::string JoinLine(std::span<const Value> values);
std::string FormatValues(const char* format, std::span<const Value> values);

}  // namespace internal

/// The first value of a log call together with the place of the call. Its
/// implicit constructor runs at the call site, so `loc` names the caller.
struct FirstValue {
  template <class T>
  FirstValue(const T& v,  // NOLINT: implicit by design
             std::source_location l = std::source_location::current())
      : value(internal::MakeValue(v)), loc(l) {}
  internal::Value value;
  std::source_location loc;
};

/// A printf-style format checked at compile time against Args, together
/// with the place of the call.
template <class... Args>
struct FormatString {
  consteval FormatString(  // NOLINT: implicit by design
      const char* s, std::source_location l = std::source_location::current())
      : format(s), loc(l) {
    constexpr internal::Category kCats[] = {internal::CategoryOf<Args>()...,
                                            internal::Category::kOther};
    internal::CheckFormat(format, kCats, sizeof...(Args));
  }
  const char* format;
  std::source_location loc;
};

/// The format parameter of the "f" operations: Args are deduced from the
/// arguments only.
template <class... Args>
using Format = FormatString<std::type_identity_t<Args>...>;

/// The values joined as a print does.
template <class... Rest>
std::string Sprint(const FirstValue& first, const Rest&... rest) {
  const std::array<internal::Value, 1 + sizeof...(Rest)> v{
      first.value, internal::MakeValue(rest)...};
  return internal::JoinPrint(v);
}

/// The values joined as a line, with a newline at the end.
template <class... Rest>
std::string Sprintln(const FirstValue& first, const Rest&... rest) {
  const std::array<internal::Value, 1 + sizeof...(Rest)> v{
      first.value, internal::MakeValue(rest)...};
  return internal::JoinLine(v);
}

/// The arguments formatted by `format`.
template <class... Args>
std::string Sprintf(const Format<Args...>& format, const Args&... args) {
  const std::array<internal::Value, sizeof...(Args)> v{
      internal::MakeValue(args)...};
  return internal::FormatValues(format.format, v);
}

/// Stack trace of the calling thread, one frame a line, at most 1 MiB.
/// glibc gives no traces of other threads, so a request for all threads
/// yields the calling thread's trace as well.
std::string StackTrace(bool all_threads);

/// The level operations that both loggers offer, written once. `Derived`
/// supplies two private hooks and befriends this class:
///   bool LevelEnabled(int level) const;  // would a line of `level` show?
///   void EmitLevel(int level, const std::source_location& loc,
///                  std::string text);    // write it, with its consequence
/// The Debug, Info and Print families ask LevelEnabled first so that a
/// suppressed line costs no formatting; the others always emit (the logger
/// still filters by level).
template <class Derived>
class LevelFamilies {
 public:
  template <class... R>
  void Print(FirstValue first, const R&... rest) {
    if (!self().LevelEnabled(kInfo)) return;
    self().EmitLevel(kInfo, first.loc, Sprint(first, rest...));
  }
  template <class... A>
  void Printf(Format<A...> format, const A&... args) {
    if (!self().LevelEnabled(kInfo)) return;
    self().EmitLevel(kInfo, format.loc, Sprintf<A...>(format, args...));
  }
  template <class... R>
  void Println(FirstValue first, const R&... rest) {
    if (!self().LevelEnabled(kInfo)) return;
    self().EmitLevel(kInfo, first.loc, Sprintln(first, rest...));
  }
  template <class... R>
  void Debug(FirstValue first, const R&... rest) {
    if (!self().LevelEnabled(kDebug)) return;
    self().EmitLevel(kDebug, first.loc, Sprintln(first, rest...));
  }
  template <class... A>
  void Debugf(Format<A...> format, const A&... args) {
    if (!self().LevelEnabled(kDebug)) return;
    self().EmitLevel(kDebug, format.loc, Sprintf<A...>(format, args...));
  }
  template <class... R>
  void Info(FirstValue first, const R&... rest) {
    if (!self().LevelEnabled(kInfo)) return;
    self().EmitLevel(kInfo, first.loc, Sprintln(first, rest...));
  }
  template <class... A>
  void Infof(Format<A...> format, const A&... args) {
    if (!self().LevelEnabled(kInfo)) return;
    self().EmitLevel(kInfo, format.loc, Sprintf<A...>(format, args...));
  }
  template <class... R>
  void Warn(FirstValue first, const R&... rest) {
    self().EmitLevel(kWarn, first.loc, Sprintln(first, rest...));
  }
  template <class... A>
  void Warnf(Format<A...> format, const A&... args) {
    self().EmitLevel(kWarn, format.loc, Sprintf<A...>(format, args...));
  }
  template <class... R>
  void Error(FirstValue first, const R&... rest) {
    self().EmitLevel(kError, first.loc, Sprintln(first, rest...));
  }
  template <class... A>
  void Errorf(Format<A...> format, const A&... args) {
    self().EmitLevel(kError, format.loc, Sprintf<A...>(format, args...));
  }
  template <class... R>
  [[noreturn]] void Fatal(FirstValue first, const R&... rest) {
    self().EmitLevel(kFatal, first.loc, Sprint(first, rest...));
    std::abort();  // not reached: a fatal line ends the process
  }
  template <class... A>
  [[noreturn]] void Fatalf(Format<A...> format, const A&... args) {
    self().EmitLevel(kFatal, format.loc, Sprintf<A...>(format, args...));
    std::abort();
  }
  template <class... R>
  [[noreturn]] void Fatalln(FirstValue first, const R&... rest) {
    self().EmitLevel(kFatal, first.loc, Sprintln(first, rest...));
    std::abort();
  }
  template <class... R>
  [[noreturn]] void Panic(FirstValue first, const R&... rest) {
    self().EmitLevel(kPanic, first.loc, Sprint(first, rest...));
    std::abort();  // not reached: a panic line throws
  }
  template <class... A>
  [[noreturn]] void Panicf(Format<A...> format, const A&... args) {
    self().EmitLevel(kPanic, format.loc, Sprintf<A...>(format, args...));
    std::abort();
  }
  template <class... R>
  [[noreturn]] void Panicln(FirstValue first, const R&... rest) {
    self().EmitLevel(kPanic, first.loc, Sprintln(first, rest...));
    std::abort();
  }
  /// At error level: the values, a newline, the stack trace (see
  /// StackTrace), a newline.
  template <class... R>
  void Stack(FirstValue first, const R&... rest) {
    self().EmitLevel(kError, first.loc,
                     Sprint(first, rest...) + "\n" + StackTrace(true) + "\n");
  }
  template <class... R>
  void SingleStack(FirstValue first, const R&... rest) {
    self().EmitLevel(kError, first.loc,
                     Sprint(first, rest...) + "\n" + StackTrace(false) + "\n");
  }

 protected:
  LevelFamilies() = default;
  ~LevelFamilies() = default;

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

class Logger : public LevelFamilies<Logger> {
 public:
  using Clock = std::chrono::system_clock::time_point (*)();

  /// A logger writing to `out`, which it does not own; `out` must outlive
  /// it. The output level starts at kInfo.
  Logger(Writer* out, std::string prefix, int flags);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  /// Writes one line of `level` for the caller at `loc`, carrying `id` in
  /// brackets when it is not empty. A level below the output level writes
  /// nothing and succeeds. Returns the writer's error; an unknown level is
  /// an error and writes nothing.
  vorn::Error Output(std::string_view id, int level,
                     const std::source_location& loc, std::string_view text);

  /// Output, then the consequence of the level: a fatal line ends the
  /// process with status 1, a panic line throws PanicError with `text`.
  /// Write errors are ignored. The request logger writes through this.
  void Emit(std::string_view id, int level, const std::source_location& loc,
            std::string text);

  /// True when a line of `level` would be written.
  bool Enabled(int level) const { return level >= Level.load(); }

  /// The number of lines written so far, per level.
  std::array<int64_t, kLevelCount> Stat();
  int Flags();
  void SetFlags(int flags);
  std::string Prefix();
  void SetPrefix(std::string prefix);
  void SetOutputLevel(int level);

  /// Replaces the clock that stamps the lines; for tests.
  void SetClock(Clock now);
  /// The zone the lines' dates and times are shown in; UTC until set, and
  /// after null is set. The entry point sets Std()'s to the process's zone.
  /// `zone` is borrowed and must outlive every line written with it.
  void SetZone(const vorn::TimeZone* zone);

 private:
  friend class LevelFamilies<Logger>;
  bool LevelEnabled(int level) const { return Enabled(level); }
  void EmitLevel(int level, const std::source_location& loc, std::string text) {
    Emit({}, level, loc, std::move(text));
  }

  std::mutex mu;
  std::string prefix;
  int flag;

 public:
  /// Lowest level that is written. Atomic so that the level operations can
  /// skip formatting without the lock; change it with SetOutputLevel.
  std::atomic<int> Level{kInfo};

 private:
  Writer* out;
  std::string buf;
  std::array<int64_t, kLevelCount> levelStats{};
  std::atomic<Clock> now_;
  std::atomic<const vorn::TimeZone*> zone_;
};

/// The process-wide logger: standard error, no prefix, kStdFlags. Made on
/// first use and never destroyed, so it may be used until the process ends.
Logger& Std();

/// Sets the output level of Std().
void SetOutputLevel(int level);

/// Fatalln on Std(): writes the values as a line, then exits with status 1.
template <class... R>
[[noreturn]] void Fatalln(FirstValue first, const R&... rest) {
  Std().Emit({}, kFatal, first.loc, Sprintln(first, rest...));
  std::abort();
}

}  // namespace vorn::log::vlog
