#include "commands/output.h"

#include <cstdio>
#include <ctime>
#include <streambuf>
#include <utility>

#include "base/local_time.h"
#include "base/shown_text.h"
#include "cli/command.h"
#include "commands/app_commands.h"
#include "commands/errdef.h"
#include "commands/utils.h"
#include "hub/instance_states.h"

namespace vorn::commands {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Seconds and the nanoseconds after them; the fraction is never negative,
// so times before the epoch count back from the earlier whole second.
std::pair<int64_t, int64_t> SplitNanos(int64_t unix_nanos) {
  // Division truncates toward zero, so -1 ns first gives 0 seconds and -1 ns; the correction below
  // makes it second -1 plus 999,999,999 ns.
  int64_t secs = unix_nanos / kNanosPerSecond;
  int64_t frac = unix_nanos % kNanosPerSecond;
  if (frac < 0) frac += kNanosPerSecond, --secs;
  return {secs, frac};
}

// Formats an already split time, so `frac` must lie in 0 to 999,999,999. A year too large for
// std::tm makes gmtime_r fail, and the bare count of seconds is returned instead, without a "Z".
std::string Rfc3339Of(int64_t secs, int64_t frac) {
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm utc{};
  if (gmtime_r(&t, &utc) == nullptr) return std::to_string(secs);
  std::string text = vorn::CalendarStamp(utc, 'T', frac);
  return text + "Z";
}

// Takes whole seconds, where PutTime takes nanoseconds. Both members are set even for an unknown
// time, so a reader finds the same keys in either case.
void PutSeconds(Json& obj, const std::string& name, int64_t secs, bool known) {
  if (!known) {
    obj[name] = nullptr;
    obj[name + "_unix"] = nullptr;
    return;
  }
  obj[name] = Rfc3339Of(secs, 0);
  obj[name + "_unix"] = secs;
}

// Takes and drops everything, so that a text writer needs no branch.
class NullBuffer : public std::streambuf {
 protected:
  // Returning eof here would tell the stream that the write failed and set its bad state; not_eof
  // gives a success value even when `c` is itself eof.
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  // Claims all `n` characters as written, since a smaller count would also mark the stream bad.
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

// The null stream is static so that the returned reference outlives the call, and per thread so
// that two threads never share one stream's state.
std::ostream& TextOut(cli::RunContext& ctx) {
  if (!WantsJson(ctx)) return ctx.out;
  static thread_local NullBuffer buffer;
  static thread_local std::ostream nowhere(&buffer);
  return nowhere;
}

std::ostream& PromptOut(const cli::RunContext& ctx) {
  return WantsJson(ctx) ? ctx.err : ctx.out;
}

Json RemovalsDocument(const std::string& app,
                      const std::vector<hub::RmVersionRet>& removed) {
  Json list = Json::array();
  for (const hub::RmVersionRet& r : removed) {
    list.push_back(
        Json{{"version", r.Version},
             {"message", readableErrorMsg(r.Message, VornCMD::kVersion)}});
  }
  return Json{{"app", app}, {"removed", std::move(list)}};
}

// Collects the answers for all names before writing, so a failure on the second name discards the
// first one's versions and leaves `out` untouched. An empty `names` writes an empty "apps" list.
vorn::Error WriteVersionsDocument(const hub::Client& hub, log::xlog::Logger& xl,
                                  const std::vector<std::string>& names,
                                  int64_t version, std::ostream& out) {
  Json apps = Json::array();
  for (const std::string& name : names) {
    vorn::Result<std::vector<hub::ImageInfo>> images =
        hub.ImageInfo(&xl, name, version);
    if (!images.ok()) {
      return HubError(xl,
                      "Failed to fetch version for the app: '" + name + "', ",
                      images.err, VornCMD::kVersion);
    }
    Json versions = Json::array();
    // Walks the hub's list backwards: newest first holds because the hub sends the oldest version
    // first.
    for (auto it = images.value.rbegin(); it != images.value.rend(); ++it) {
      versions.push_back(ImageJson(*it));
    }
    apps.push_back(Json{{"app", name}, {"versions", std::move(versions)}});
  }
  WriteDocument(out, Json{{"apps", std::move(apps)}});
  return vorn::Error();
}

// The match is exact, so "JSON" in capitals is refused like any other unknown word.
vorn::Result<OutputFormat> OutputFormatOf(const vorn::Environ& environ) {
  const std::string value = environ.GetOrEmpty(kOutputVar);
  if (value.empty() || value == "text") return OutputFormat::kText;
  if (value == "json") return OutputFormat::kJson;
  return NewVornCliError("", kErrCodeUsage,
                         std::string(kOutputVar) + "=" +
                             vorn::VisibleText(value) +
                             " is not an output format: use json or text.");
}

bool WantsJson(const cli::RunContext& ctx) {
  vorn::Result<OutputFormat> format = OutputFormatOf(ctx.env);
  return format.ok() && format.value == OutputFormat::kJson;
}

// The replace handler matters: by default dump throws on text that is not UTF-8. An indent of -1
// keeps the document on one line.
void WriteDocument(std::ostream& out, const Json& doc) {
  out << doc.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
}

// For example, 1,500,000,000 splits into 1 second and 500,000,000 ns and reads
// "1970-01-01T00:00:01.5Z".
std::string Rfc3339(int64_t unix_nanos) {
  auto [secs, frac] = SplitNanos(unix_nanos);
  return Rfc3339Of(secs, frac);
}

void PutTime(Json& obj, const std::string& name, int64_t unix_nanos,
             bool known) {
  if (!known) {
    PutSeconds(obj, name, 0, false);
    return;
  }
  obj[name] = Rfc3339(unix_nanos);
  // Uses the same split as the text, so both members name the same whole second: -1 ns gives -1
  // here and 23:59:59.999999999 in the text.
  obj[name + "_unix"] = SplitNanos(unix_nanos).first;
}

Json AppInfoJson(const hub::VornInfo& info) {
  Json app = Json::object();
  app["vorn"] = info.Vorn;
  app["owner"] = info.Owner;
  app["version"] = info.Version;
  app["acl_mode"] = info.AclMode;
  app["acl_mode_name"] = AclModeName(info.AclMode);
  app["method"] = info.Method;
  app["method_name"] = AccessMethodName(info.Method);
  app["url"] = info.Url;
  app["desc"] = info.Desc;
  // The hub's records have no "unset": a time it did not send reads 0.
  PutTime(app, "create_time", info.CreateTime, info.CreateTime != 0);
  app["duplication"] = info.Duplication;
  app["quota"] = {{"max_duplication", info.Quota.MaxDuplication}};
  const hub::ResourceInfo& r = info.Flavor.Resource;
  app["flavor"] = {{"name", info.Flavor.Name},
                   {"resource",
                    {{"cpu", r.Cpu},
                     {"mem", r.Mem},
                     {"net", r.Net},
                     {"disk", r.Disk},
                     {"iops", r.Iops}}}};
  Json envs = Json::object();
  for (const auto& [key, value] : info.Envs) envs[key] = value;
  app["envs"] = std::move(envs);
  Json acl = Json::array();
  for (uint32_t uid : info.AclList) acl.push_back(uid);
  app["acl_list"] = std::move(acl);
  return app;
}

Json ImageJson(const hub::ImageInfo& image) {
  Json v = Json::object();
  v["version"] = image.Version;
  v["state"] = image.State.String();
  v["state_code"] = image.State.value;
  v["desc"] = image.Desc;
  PutTime(v, "create_at", image.CreateAt, image.CreateAt != 0);
  return v;
}

Json InstanceJson(const hub::InstanceState& state,
                  std::chrono::system_clock::time_point now) {
  Json inst = Json::object();
  inst["index"] = state.Index;
  inst["version"] = state.Version;
  inst["flavor"] = state.Flavor;
  inst["state"] = state.State;
  inst["error"] = state.Error.empty() ? Json(nullptr) : Json(state.Error);
  const bool started = state.StartedAt > 0;
  PutSeconds(inst, "started_at", state.StartedAt, started);
  // As the text display: an uptime only for a running instance without an
  // error; a start after `now` (clock skew) is no time at all.
  if (started && state.Error.empty() && state.State == hub::kRunning) {
    const int64_t now_secs =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch())
            .count();
    inst["uptime_seconds"] =
        now_secs > state.StartedAt ? now_secs - state.StartedAt : 0;
  } else {
    inst["uptime_seconds"] = nullptr;
  }
  return inst;
}

// One `now` serves all instances, so their uptimes are measured from the same moment.
Json InstancesDocument(const std::string& app,
                       const std::vector<hub::InstanceState>& states,
                       std::chrono::system_clock::time_point now) {
  Json list = Json::array();
  for (const hub::InstanceState& s : states) {
    list.push_back(InstanceJson(s, now));
  }
  return Json{{"app", app}, {"instances", std::move(list)}};
}

Json ErrorDocument(const vorn::Error& err, const std::string& hint) {
  Json doc = Json::object();
  const VornCliError* cli_err = err.As<VornCliError>();
  const vorn::ExitError* exit = err.As<vorn::ExitError>();
  std::string text = cli_err != nullptr ? cli_err->Message : err.Text();
  // The texts of a missing credential and a failed login end in a line
  // break, for standard output.
  while (!text.empty() && text.back() == '\n') text.pop_back();
  doc["error"] = vorn::CutText(std::move(text));
  if (cli_err != nullptr && cli_err->ErrCode == kErrCodeRequest) {
    doc["request_id"] = cli_err->ReqId;
    doc["kind"] = "request";
  } else {
    doc["request_id"] = nullptr;
    const bool usage =
        err.As<cli::UsageError>() != nullptr ||
        (cli_err != nullptr && cli_err->ErrCode == kErrCodeUsage);
    const int code = cli_err != nullptr ? cli_err->ErrCode : kErrCodeLocal;
    doc["kind"] = usage                     ? "usage"
                  : code == kErrCodeBuild   ? "build"
                  : code == kErrCodeTimeout ? "timeout"
                                            : "local";
  }
  if (exit != nullptr && !exit->Note().empty()) doc["cause"] = exit->Note();
  if (!hint.empty()) doc["hint"] = hint;
  return doc;
}

}  // namespace vorn::commands
