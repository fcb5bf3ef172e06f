// `vornadm log`: the run log of an application's instances for a window of
// time, the run log followed minute by minute, or the build log of one
// version.
#include "commands/log.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/local_time.h"
#include "cli/command.h"
#include "commands/buildlog_download.h"
#include "commands/errdef.h"
#include "commands/hub_conn.h"
#include "commands/log_output.h"
#include "commands/session.h"
#include "commands/subcommands.h"
#include "commands/utils.h"
#include "env/env.h"
#include "http/http.h"
#include "hub/vornhub.h"
#include "log/xlog.h"

namespace vorn::commands {
namespace {

using std::chrono::nanoseconds;

// runLogCmd passes these texts on as the error message and the tests compare them letter for
// letter, so a change of wording is a change of behaviour.
constexpr char kInvalidDuration[] = "Invalid duration format.";
constexpr char kDurationTooLong[] = "Duration shouldn't longer than 1 hour.";
constexpr char kInvalidFrom[] = "Invalid from time format.";

constexpr int64_t kNanosPerMinute = 60'000'000'000;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Compares against the ASCII digits directly, so the locale plays no part and negative char values
// are fine, which std::isdigit does not allow.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ---- Durations ----------------------------------------------------------

// An optional sign, digits with an optional fraction (at least one digit
// on either side of the point), an optional exponent.
bool IsPlainNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Counts digits on both sides of the point together: "5." and ".5" have one and pass, while "",
  // "-" and "." have none and fail.
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Leftover characters mean this is not a plain number. "30m" stops at the "m" and goes on to
  // ParseDuration, and words such as "inf", which strtod would accept, never reach it.
  return i == s.size();
}

// Expects text that IsPlainNumber accepted, because strtod's end pointer is not looked at. The
// copy into a string supplies the terminating null that a string_view does not promise.
vorn::Result<nanoseconds> MinutesOfNumber(std::string_view s) {
  std::string text(s);
  const double minutes = std::trunc(std::strtod(text.c_str(), nullptr));
  // The fraction is already cut here, so "60.99" counts as 60 and passes. "1e400" becomes infinity
  // in strtod and is reported as too long rather than as badly formed.
  if (minutes > 60) return vorn::Error::Msg(kDurationTooLong);
  // A span that nanoseconds cannot hold names no window at all.
  constexpr double kMinMinutes = static_cast<double>(
      std::numeric_limits<int64_t>::min() / kNanosPerMinute);
  // The lowest whole minute count that fits is -153722867, so "-1e5" passes and "-1e9" is refused.
  // The check must come before the cast and the multiplication, either of which could otherwise
  // overflow.
  if (!(minutes >= kMinMinutes)) return vorn::Error::Msg(kInvalidDuration);
  return nanoseconds(static_cast<int64_t>(minutes) * kNanosPerMinute);
}

// ---- Minutes and zones --------------------------------------------------

std::string formatMinute(int64_t year, unsigned month, unsigned day, int hour,
                         int minute) {
  char buf[64];
  // The sign is printed apart from the digits because the width in %04 would include it: year -1
  // would give "-001" instead of "-0001". Years above 9999 take a fifth digit, so the result can
  // be longer than 12 characters.
  if (year < 0) {
    std::snprintf(buf, sizeof buf, "-%04lld%02u%02u%02d%02d",
                  static_cast<long long>(-year), month, day, hour, minute);
  } else {
    std::snprintf(buf, sizeof buf, "%04lld%02u%02u%02d%02d",
                  static_cast<long long>(year), month, day, hour, minute);
  }
  return buf;
}

// A moment the zone cannot show counts as the zero calendar time in UTC.
std::tm LocalTm(const vorn::TimeZone& zone, std::time_t t) {
  std::optional<vorn::LocalTime> local = zone.At(t);
  // An empty std::tm has year 1900, month index 0 and day 0, so LocalMinute turns it into
  // "190001000000" and ZoneSuffix into "P0000".
  return local ? local->tm : std::tm{};
}

std::string LocalMinute(const vorn::TimeZone& zone, std::time_t t) {
  std::tm tm = LocalTm(zone, t);
  // tm_year counts from 1900 and tm_mon from 0. The year is widened before the addition so that an
  // extreme value cannot overflow int.
  return formatMinute(int64_t{tm.tm_year} + 1900,
                      static_cast<unsigned>(tm.tm_mon + 1),
                      static_cast<unsigned>(tm.tm_mday), tm.tm_hour, tm.tm_min);
}

// Whole seconds of `now` minus `d`, rounded down. Computed on seconds
// apart from the nanoseconds, so that no span can overflow it.
std::time_t SecondsBefore(LogClock::time_point now, nanoseconds d) {
  const int64_t now_ns =
      std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  int64_t now_s = now_ns / kNanosPerSecond;
  int64_t now_sub = now_ns % kNanosPerSecond;
  // Division cuts toward zero, so a moment before 1970 leaves a negative remainder. Borrowing one
  // second brings the remainder into 0 to 999999999, which the comparison below relies on; the
  // span gets the same treatment.
  if (now_sub < 0) now_sub += kNanosPerSecond, --now_s;
  int64_t d_s = d.count() / kNanosPerSecond;
  int64_t d_sub = d.count() % kNanosPerSecond;
  if (d_sub < 0) d_sub += kNanosPerSecond, --d_s;
  int64_t s = now_s - d_s;
  // Borrows a second when the fraction of `now` is the smaller one. For 20.2 s less 1.5 s, 20 - 1
  // gives 19, and .2 < .5 makes it 18, the floor of 18.7.
  if (now_sub < d_sub) --s;
  return static_cast<std::time_t>(s);
}

std::string ZoneSuffix(LogClock::time_point now, const vorn::TimeZone& zone) {
  std::tm tm = LocalTm(zone, SecondsBefore(now, nanoseconds(0)));
  long offset = tm.tm_gmtoff;
  char sign = 'P';
  // The sign is taken off before the division so that hours and minutes both come out positive. An
  // offset of -12600 seconds becomes "S", 3 hours and 1800 / 60 = 30 minutes: "S0330". Odd seconds
  // in an offset are dropped.
  if (offset < 0) {
    sign = 'S';
    offset = -offset;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, offset / 3600,
                (offset % 3600) / 60);
  return buf;
}

// Parses the start flag: YYYYMMDDhhmm, nothing more or less. The minute as
// seconds since the epoch of a calendar without zones.
vorn::Result<int64_t> ParseStartMinute(std::string_view s) {
  const vorn::Error bad = vorn::Error::Msg(kInvalidFrom);
  // The fixed length keeps every position that `num` reads below inside the text, and the digit
  // check makes its arithmetic valid; signs and blanks are refused there as well.
  if (s.size() != 12) return bad;
  for (char c : s) {
    if (!IsDigit(c)) return bad;
  }
  auto num = [&s](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const int year = num(0, 4);
  const int month = num(4, 2);
  const int day = num(6, 2);
  const int hour = num(8, 2);
  const int minute = num(10, 2);
  // Hour and minute are not part of the calendar date, so this is their only check. The upper
  // limit of the day is left to ymd.ok(), which knows month lengths: 20140230 fails there and
  // 20160229 passes.
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59) {
    return bad;
  }
  const std::chrono::year_month_day ymd{
      std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
      std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return bad;
  const int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  return days * 86400 + hour * 3600 + minute * 60;
}

// The 12 digits of a calendar second count, rounded down to the minute.
std::string CalendarMinute(int64_t secs) {
  int64_t days = secs / 86400;
  int64_t rest = secs % 86400;
  // Keeps the time of day positive for counts before 1970. For -60 the division gives day 0 and
  // rest -60; the correction makes that day -1 and rest 86340, which is 23:59 on 31 December 1969.
  if (rest < 0) rest += 86400, --days;
  const std::chrono::year_month_day ymd{
      std::chrono::sys_days(std::chrono::days(days))};
  return formatMinute(
      static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
      static_cast<unsigned>(ymd.day()), static_cast<int>(rest / 3600),
      static_cast<int>((rest % 3600) / 60));
}

// ---- The command --------------------------------------------------------

// The pause between two polls of `log -f`.
constexpr std::chrono::milliseconds kFollowInterval = std::chrono::seconds(120);

// The flag values of one run. `build` wins over `follow`, and `start` and `duration` are read only
// when neither is set.
struct LogOptions {
  bool build = false;
  // 0 also stands for a flag that was not given. The build log refuses it, while the run log
  // passes it on to the log service.
  int version = 0;
  bool follow = false;
  std::string start;
  std::string duration = "5m";
};

// Asks the log service for one window and prints the whole answer, or
// nothing when it cannot be read to its end; the reply body is closed on
// every way out, which releases the connection before the next cycle of a
// follow loop.
vorn::Error requestAndPrintLog(const TimePeriod& window,
                               const std::string& name, int64_t version,
                               const hub::Client& logs, log::xlog::Logger& xl,
                               bool stream, bool follow, std::ostream& out) {
  // `follow` does not affect the request; it only decides whether an empty answer is mentioned.
  vorn::Result<http::BodyPtr> body =
      logs.Log(&xl, name, stream, version, window.from, window.to);
  if (!body.ok()) {
    return HubError(xl, "Retrieve log failed: ", body.err, VornCMD::kLog);
  }
  std::string text;
  if (body.value) {
    // The body is closed before the read result is checked, so a failed read closes it too. `text`
    // is filled only after a complete read, which keeps partial logs off the output.
    vorn::Result<std::string> all = http::ReadAll(*body.value);
    (void)body.value->Close();
    if (!all.ok()) {
      return NewVornCliError("", kErrCodeLocal,
                             "Retrieve log failed: " + all.err.Text());
    }
    text = std::move(all.value);
  }
  if (!text.empty()) {
    // When following, a window without log lines prints nothing, so quiet periods do not fill the
    // screen with notices.
    out << text << '\n';
  } else if (!follow) {
    out << "No log in this duration.\n";
  }
  // Makes the text visible before the follow loop starts its two-minute wait.
  out.flush();
  return vorn::Error();
}

vorn::Error RunBuildLog(const LogOptions& opts, const CommandEnv& env,
                        const std::string& name) {
  vorn::Result<Session> opened = OpenSession(env, kHubService);
  if (!opened.ok()) return opened.err;
  Session& session = opened.value;
  if (opts.version == 0) {
    return NewVornCliError("", kErrCodeUsage,
                           "Invalid version provided, please provide a version "
                           "number with -v/--version.");
  }
  if (opts.version < 0) {
    return NewVornCliError(
        "", kErrCodeUsage,
        "Invalid version number. Version number should be larger than 0.");
  }
  LogOutput out(env.ctx);
  return PrintBuildLog(env.services, session.hub, session.xl, name,
                       opts.version, out.stream());
}

vorn::Error runLogCmd(const LogOptions& opts, const CommandEnv& env,
                      const std::vector<std::string>& args) {
  if (vorn::Error err = RequireOneApp(args)) return err;
  const std::string& name = args[0];
  if (opts.build) return RunBuildLog(opts, env, name);

  vorn::Result<Session> opened = OpenSession(env, kLogService);
  if (!opened.ok()) return opened.err;
  log::xlog::Logger& xl = opened.value.xl;
  const hub::Client& logs = opened.value.hub;
  LogOutput out(env.ctx);

  if (opts.follow) {
    // Ends only when the clock calls the wait off (the system clock never
    // does) or a request fails.
    do {
      const LogClock::time_point now = env.ctx.clock.Now();
      const vorn::TimeZone& zone = env.ctx.zone;
      TimePeriod window{
          rightPaddingTimezone(nMinsAgo(4, now, zone), now, zone),
          rightPaddingTimezone(nMinsAgo(3, now, zone), now, zone)};
      if (vorn::Error err = requestAndPrintLog(window, name, opts.version, logs,
                                               xl, false, true, out.stream())) {
        return err;
      }
    } while (env.ctx.clock.SleepFor(kFollowInterval));
    return vorn::Error();
  }

  vorn::Result<TimePeriod> window = extractTimePeriod(
      opts.start, opts.duration, env.ctx.clock.Now(), env.ctx.zone);
  if (!window.ok()) {
    return NewVornCliError("", kErrCodeLocal, window.err.Text());
  }
  return requestAndPrintLog(window.value, name, opts.version, logs, xl, false,
                            false, out.stream());
}

}  // namespace

vorn::Result<nanoseconds> durationFormatter(std::string_view text) {
  vorn::Result<nanoseconds> d;
  // Plain numbers are tried first because here a bare "30" means minutes; whatever does not fit
  // that form has to satisfy ParseDuration.
  if (IsPlainNumber(text)) {
    d = MinutesOfNumber(text);
    if (!d.ok()) return d;
  } else {
    d = vorn::ParseDuration(text);
    if (!d.ok()) return vorn::Error::Msg(kInvalidDuration);
  }
  // Applies to both forms and excludes the limit itself: "1h" and "59m60s" pass, "1h1ns" does not.
  // There is no lower limit here.
  if (d.value > std::chrono::hours(1))
    return vorn::Error::Msg(kDurationTooLong);
  return d;
}

std::string nMinsAgo(int n, LogClock::time_point now,
                     const vorn::TimeZone& zone) {
  vorn::Result<nanoseconds> d = durationFormatter(std::to_string(n) + "m");
  // Going through durationFormatter brings in its one-hour limit: 4 becomes "4m" and four minutes,
  // while 61 is refused and falls back to a span of 0.
  const nanoseconds span = d.ok() ? d.value : nanoseconds(0);
  return LocalMinute(zone, SecondsBefore(now, span));
}

std::string rightPaddingTimezone(std::string_view minute,
                                 LogClock::time_point now,
                                 const vorn::TimeZone& zone) {
  return std::string(minute) + ZoneSuffix(now, zone);
}

vorn::Result<TimePeriod> extractTimePeriod(std::string_view start,
                                           std::string_view duration,
                                           LogClock::time_point now,
                                           const vorn::TimeZone& zone) {
  // The duration is parsed before the start is looked at, which is what gives its error
  // precedence.
  vorn::Result<nanoseconds> d = durationFormatter(duration);
  if (!d.ok()) return d.err;
  // An empty start is the flag's default and selects the window that ends at `now`. A negative
  // duration then puts "from" after "to": "-2m" at 14:11 gives 14:13 and 14:11.
  if (start.empty()) {
    return TimePeriod{
        rightPaddingTimezone(LocalMinute(zone, SecondsBefore(now, d.value)),
                             now, zone),
        rightPaddingTimezone(
            LocalMinute(zone, SecondsBefore(now, nanoseconds(0))), now, zone)};
  }
  vorn::Result<int64_t> from = ParseStartMinute(start);
  if (!from.ok()) return from.err;
  // Rounded down to whole seconds, like the end minute itself.
  int64_t span_s = d.value.count() / kNanosPerSecond;
  if (d.value.count() % kNanosPerSecond < 0) --span_s;
  // The accepted start text is reused as it stands and only the end is computed. "201412312350"
  // with "20m" adds 1200 seconds and gives "201501010010", with no daylight-saving shift applied.
  return TimePeriod{
      rightPaddingTimezone(start, now, zone),
      rightPaddingTimezone(CalendarMinute(from.value + span_s), now, zone)};
}

std::unique_ptr<cli::Command> NewLogCmd(GlobalFlags& globals) {
  auto logCmd = std::make_unique<cli::Command>(
      "log <app>", "Print run log or build log of vorn apps.",
      "vornadm log <app> -s <start> -d <duration>    Get run log at a certain "
      "time and duration\n"
      "vornadm log <app> -f -v <version>             Get real time run log\n"
      "vornadm log <app> -b -v <version>             Get build log\n");
  // The flags below store through raw pointers into this object when the command line is parsed,
  // after this function has returned, so it cannot be a local variable.
  auto opts = std::make_shared<LogOptions>();
  cli::FlagSet& flags = logCmd->LocalFlags();
  flags.Bool(&opts->build, "build", 'b', false,
             "Get the build log, default false gets the run log.");
  flags.Int(&opts->version, "version", 'v', 0, "Version of app");
  flags.Bool(&opts->follow, "follow", 'f', false,
             "Following log of app, default false");
  flags.String(&opts->start, "start", 's', "",
               "Run log start time of app, format: "
               "[<year><mont><day>hour><min>]. e.g. 201410261411.");
  // "5m" repeats the default in LogOptions; the two should change together.
  flags.String(&opts->duration, "duraton", 'd', "5m",
               "Run log duration of app (no longer than 1 hour), format: "
               "[<duration><unit>], <duration> is a number, <unit> accepts m, "
               "h or empty(means m). e.g. 10m, 0.5h, 30");
  BindBody(*logCmd, globals, opts, runLogCmd);
  return logCmd;
}

}  // namespace vorn::commands
