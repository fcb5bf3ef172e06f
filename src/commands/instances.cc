#include "commands/instances.h"

#include <charconv>
#include <cstdio>
#include <optional>

#include "base/shown_text.h"
#include "commands/errdef.h"
#include "commands/hub_conn.h"
#include "commands/output.h"
#include "commands/utils.h"
#include "hub/instance_states.h"

namespace vorn::commands {
namespace {

// Decimal with an optional sign; nothing else, not even blanks. Values that
// do not fit are not integers either.
std::optional<int64_t> ParseIndex(std::string_view s) {
  // std::from_chars accepts a minus sign but no plus, so the plus is removed by hand. The check
  // after it keeps "+-1" from being read as -1.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  // Catches both an empty text and a lone "+".
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, v);
  // `ec` reports missing digits and values beyond int64_t; `ptr` short of the end means something
  // follows the number, as in "4x".
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

vorn::Error UsageError(const char* message) {
  return NewVornCliError("", kErrCodeUsage, message);
}

// The text must hold exactly one colon, so "5" and "1:2:3" are format errors. ":4" passes that
// check and then fails as a non-integer, because its start is empty.
vorn::Result<IndexRange> ParseRange(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos ||
      text.find(':', colon + 1) != std::string::npos) {
    return UsageError(
        "Invalid range format supplied, it should be in format: "
        "-r<start>:<end>");
  }
  std::optional<int64_t> start =
      ParseIndex(std::string_view(text).substr(0, colon));
  std::optional<int64_t> end =
      ParseIndex(std::string_view(text).substr(colon + 1));
  if (!start || !end) {
    return UsageError("Start/end of range should be integer.");
  }
  if (*start > *end) {
    return UsageError(
        "Start index cannot be larger than end index, please switch them.");
  }
  // Equal ends are allowed, so "2:2" selects one instance. Negative ends are accepted too: "-1:2"
  // gives -1 to 2.
  return IndexRange{*start, *end};
}

// The precision sets a minimum of two digits and cuts nothing: 7 gives "07" and 123 gives "123".
// The longest int64_t takes 20 characters, which fits the buffer with its terminator.
std::string TwoDigits(int64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%.2lld", static_cast<long long>(v));
  return buf;
}

}  // namespace

void BindInstanceFlags(cli::Command& cmd, InstanceSelection* sel,
                       std::string_view verb) {
  const std::string v(verb);
  cmd.LocalFlags().Int(&sel->instIndex, "index", 'i', 0,
                       "Index of the vorn app to " + v +
                           ", if -r/--range parameter supplied, this "
                           "parameter would be ignored.");
  cmd.LocalFlags().String(
      &sel->instRange, "range", 'r', "",
      "Range of instances to " + v + ", in this format: <start>:<end>");
}

vorn::Result<IndexRange> processIndexRange(const InstanceSelection& sel,
                                           std::string_view vornApp,
                                           log::xlog::Logger& xl,
                                           const hub::Client& client) {
  // The range is tested first, so even a negative index goes unnoticed when -r is given.
  if (!sel.instRange.empty()) return ParseRange(sel.instRange);
  // Zero is let through despite the message, because it is the flag's default and stands for all
  // instances.
  if (sel.instIndex < 0) {
    return UsageError("Index of instance invalid, it should be larger than 0.");
  }
  if (sel.instIndex > 0) return IndexRange{sel.instIndex, sel.instIndex};

  vorn::Result<hub::VornInfo> info = client.Info(&xl, vornApp);
  if (!info.ok()) {
    return HubError(xl, "Failed to fetch vorn app instances info: ", info.err,
                    VornCMD::kStart);
  }
  // Without this case a count of 0 would give the range 1 to 0, whose start lies past its end.
  if (info.value.Duplication == 0) {
    return vorn::Error::Make<vorn::ExitError>(
        0,
        "You do not have any instance for the vorn app, create one or more "
        "instances via `vornadm resize` command\n",
        vorn::ExitError::Form::kStdout);
  }
  // Instances are numbered from 1, so a count of 3 gives 1 to 3.
  return IndexRange{1, static_cast<int64_t>(info.value.Duplication)};
}

void printAppState(std::ostream& out,
                   const std::vector<hub::InstanceState>& states,
                   std::chrono::system_clock::time_point now) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  // Start times past the clock cannot be turned into a time point safely
  // (they may overflow its nanosecond count); they read as no uptime yet.
  const int64_t now_s =
      std::chrono::floor<seconds>(now).time_since_epoch().count();
  for (const hub::InstanceState& s : states) {
    std::string line = "instance " + std::to_string(s.Index) + "\tv" +
                       std::to_string(s.Version) + "\t" + s.Flavor + "\t";
    if (!s.Error.empty()) {
      line += "[error] " + s.Error;
    } else {
      line += "[state] " + s.State;
      if (s.State == hub::kRunning && s.StartedAt > 0) {
        const system_clock::time_point ago =
            s.StartedAt > now_s
                ? now
                : system_clock::time_point(seconds(s.StartedAt));
        line += "\t[uptime] " + fmtUptime(ago, now);
      }
    }
    out << vorn::VisibleText(line) << '\n';
  }
}

std::string fmtUptime(std::chrono::system_clock::time_point ago,
                      std::chrono::system_clock::time_point now) {
  // Leaving early keeps negative parts away from the arithmetic below.
  if (ago >= now) return "00:00:00";
  const int64_t total =
      std::chrono::duration_cast<std::chrono::seconds>(now - ago).count();
  const int64_t h = total / 3600;
  const int64_t m = total / 60 % 60;
  const int64_t s = total % 60;
  // For 180007 seconds h is 50, m is 0 and s is 7, which gives "2 days, 02:00:07". The word stays
  // "days" for a single day.
  if (h >= 24) {
    return std::to_string(h / 24) + " days, " + TwoDigits(h % 24) + ":" +
           TwoDigits(m) + ":" + TwoDigits(s);
  }
  return TwoDigits(h) + ":" + TwoDigits(m) + ":" + TwoDigits(s);
}

namespace {

// An application without instances ends the run with status 0 and a notice
// for standard output; a script gets the empty list instead and the notice
// on standard error.
vorn::Error NoInstancesDocument(const CommandEnv& env,
                                const InstanceTarget& target, vorn::Error err) {
  const vorn::ExitError* exit = err.As<vorn::ExitError>();
  // Real failures, and the notice of a run without JSON, are passed on unchanged; only a status 0
  // exit under JSON is replaced by a document.
  if (exit == nullptr || exit->Status() != 0 || !WantsJson(env.ctx)) {
    return err;
  }
  env.ctx.err << exit->Text();
  WriteDocument(env.out(),
                InstancesDocument(target.app, {}, env.ctx.clock.Now()));
  return vorn::Error();
}

}  // namespace

std::unique_ptr<cli::Command> NewInstanceCmd(
    const GlobalFlags& globals, std::string use, std::string short_help,
    std::string long_help, std::string_view verb, InstanceAction act) {
  auto cmd = std::make_unique<cli::Command>(
      std::move(use), std::move(short_help), std::move(long_help));
  // The flags write through a raw pointer into this selection. The body below holds a shared
  // reference, so the selection lives as long as the body does.
  auto sel = std::make_shared<InstanceSelection>();
  BindInstanceFlags(*cmd, sel.get(), verb);
  BindBody(*cmd, globals, CheckOneApp,
           [sel, act = std::move(act)](const CommandEnv& env,
                                       const std::vector<std::string>& args) {
             Session& session = *env.session;
             // args[0] relies on CheckOneApp having accepted the arguments. The range starts empty
             // because resolving it needs the target's own logger and client.
             InstanceTarget target{session.xl, session.hub, args[0], {}, env};
             vorn::Result<IndexRange> range =
                 processIndexRange(*sel, target.app, target.xl, target.client);
             if (!range.ok())
               return NoInstancesDocument(env, target, range.err);
             target.range = range.value;
             return act(target);
           });
  return cmd;
}

vorn::Error InstanceOpError(const InstanceTarget& target,
                            const std::string& what, const vorn::Error& err,
                            VornCMD kind) {
  return HubError(
      target.xl,
      "Failed to " + what + " of vorn app '" + target.app + "', with error: ",
      err, kind);
}

void PrintStatesNow(const InstanceTarget& target,
                    const std::vector<hub::InstanceState>& states) {
  // Both forms read the clock at this call, so uptimes are measured at the moment of printing and
  // not when the states were fetched.
  if (WantsJson(target.env.ctx)) {
    WriteDocument(
        target.env.out(),
        InstancesDocument(target.app, states, target.env.ctx.clock.Now()));
    return;
  }
  printAppState(target.env.out(), states, target.env.ctx.clock.Now());
}

}  // namespace vorn::commands
