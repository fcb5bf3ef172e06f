/*
 * Answers the hub's instance requests from the store's rows and writes a periodic run-log line for
 * running instances. A request passes from HubRoute, which authenticates it, to a handler that
 * takes the app name from the path and stops if AppForRequest has already replied with an error.
 * Handlers that change instances validate first, hand the change to the store, then read the rows
 * again through States, so the reply shows what was stored. Heartbeat works apart from the
 * requests on its own thread and shares only the Context with them.
 */
#include "local/hub_instances.h"

#include <chrono>
#include <cstdint>

#include "hub/records_json.h"
#include "local/hub_common.h"

namespace vorn::local {
namespace {

using httplib::Request;
using httplib::Response;

// Run-log lines are kept for a week.
constexpr int64_t kRunLogSeconds = 7 * 86400;

// The range is inclusive at both ends. An index without a row is left out, so the result can be
// shorter than the range and callers must go by Index, not by position.
std::vector<hub::InstanceState> States(Store& store, const std::string& app,
                                       int64_t first, int64_t last) {
  std::vector<hub::InstanceState> out;
  for (const InstanceRow& r : store.Instances(app, first, last)) {
    hub::InstanceState s;
    s.Index = r.idx;
    s.State = r.state;
    s.Error = r.error;
    s.Flavor = r.flavor;
    s.Version = static_cast<uint32_t>(r.version);
    s.StartedAt = r.started_at;
    out.push_back(std::move(s));
  }
  return out;
}

std::string Instance(int64_t idx) { return "instance " + std::to_string(idx); }

// The checks run from ownership to number to limit to version, and the first that fails sends the
// only reply. The limit itself is allowed: with max_dup 10, 10 passes and 11 gets 403.
void Resize(Context& ctx, const Request& req, Response& res, uint32_t uid) {
  Store& store = *ctx.store;
  std::optional<App> app =
      AppForRequest(store, res, req.matches[1].str(), uid, "vapp not found");
  if (!app) return;
  int64_t n = 0;
  if (!ParseInt(req.get_param_value("duplication"), &n) || n < 0) {
    ReplyError(res, 400, "invalid arguments");
    return;
  }
  if (n > app->max_dup) {
    ReplyError(res, 403,
               "exceed max duplication " + std::to_string(app->max_dup));
    return;
  }
  // Only a resize to at least one instance needs a successfully built production version. Going to
  // 0 skips the check, so an app can be emptied whatever state its version is in.
  if (n > 0 &&
      (app->version == 0 ||
       VersionState(store, app->name, app->version) != kBuildSuccess)) {
    ReplyError(res, 400, "invalid vapp version");
    return;
  }
  const int64_t now = ctx.clock.Seconds();
  vorn::Result<ResizeOutcome> outcome =
      store.ResizeInstances(app->name, n, app->version, app->flavor, now);
  if (!outcome.ok()) {
    ReplyError(res, 500, "db access error, try again later.");
    return;
  }
  // Lines follow the store's outcome rather than n, so instances that were neither created nor
  // removed get none. The append's result is dropped: a failed log write does not turn a completed
  // resize into an error.
  std::vector<RunLogEntry> lines;
  for (int64_t i : outcome.value.created) {
    lines.push_back({app->name, 0, now,
                     Instance(i) + " started, version " +
                         std::to_string(app->version) + ", flavor " +
                         app->flavor});
  }
  for (int64_t i : outcome.value.removed) {
    lines.push_back({app->name, 0, now, Instance(i) + " removed"});
  }
  (void)store.AppendRunLogs(lines);
  // With n = 0 the range is 1 to 0, which holds no index.
  ReplyJson(res, vorn::json::Encode(States(store, app->name, 1, n)));
}

// Applies `command` ("start", "stop" or "upgrade") to instance `row`; gives
// the run-log line of the change, or nullopt when there is none: starting a
// running or stopping a stopped instance changes nothing.
std::optional<std::string> Act(const App& app, const std::string& command,
                               int64_t now, int64_t upgrade_to,
                               InstanceRow& row) {
  if (command == "start") {
    if (row.state == kRunning) return std::nullopt;
    row.state = kRunning;
    row.error.clear();
    row.started_at = now;
    // A start picks up the application's flavor, as a reboot does.
    row.flavor = app.flavor;
    return Instance(row.idx) + " started";
  }
  // Version, flavor and error text stay on the row; only the state changes and the start time goes
  // back to 0.
  if (command == "stop") {
    if (row.state == kStopped) return std::nullopt;
    row.state = kStopped;
    row.started_at = 0;
    return Instance(row.idx) + " stopped";
  }
  // upgrade: the instance restarts on the new version.
  row.state = kRunning;
  // There is no early return for upgrade: a stopped instance is set running too, and one already
  // on upgrade_to still gets a new start time and a log line.
  row.error.clear();
  row.version = upgrade_to;
  row.started_at = now;
  row.flavor = app.flavor;
  return Instance(row.idx) + " upgraded to version " +
         std::to_string(upgrade_to);
}

void Action(Context& ctx, const Request& req, Response& res, uint32_t uid) {
  Store& store = *ctx.store;
  std::optional<App> app =
      AppForRequest(store, res, req.matches[1].str(), uid, "vapp not found");
  if (!app) return;
  int64_t first = 0;
  int64_t last = 0;
  const std::string command = req.get_param_value("command");
  if (!ParseInt(req.get_param_value("index_start"), &first) ||
      !ParseInt(req.get_param_value("index_end"), &last) ||
      (command != "start" && command != "stop" && command != "upgrade" &&
       command != "state")) {
    ReplyError(res, 400, "invalid arguments");
    return;
  }
  // Answered before the version check below, so the state of an app without a production version
  // can still be queried.
  if (command == "state") {
    ReplyJson(res, vorn::json::Encode(States(store, app->name, first, last)));
    return;
  }
  if (app->version == 0) {
    ReplyError(res, 400, "invalid arguments");
    return;
  }
  // Stays 0 for start and stop; Act reads it only for an upgrade, after the check here has found
  // the version successfully built.
  int64_t upgrade_to = 0;
  if (command == "upgrade") {
    if (!ParseInt(req.get_param_value("upgrade_version"), &upgrade_to) ||
        VersionState(store, app->name, upgrade_to) != kBuildSuccess) {
      ReplyError(res, 400, "invalid vapp version");
      return;
    }
  }
  const int64_t now = ctx.clock.Seconds();
  // The callback edits the row in place and returns its log line, or nullopt when nothing changed.
  // It captures locals by reference, so it may run only during this call.
  vorn::Error err =
      store.ChangeInstances(app->name, first, last, now, [&](InstanceRow& row) {
        return Act(*app, command, now, upgrade_to, row);
      });
  if (err) {
    ReplyError(res, 500, "db access error, try again later.");
    return;
  }
  ReplyJson(res, vorn::json::Encode(States(store, app->name, first, last)));
}

void FindInstances(Context& ctx, const Request& req, Response& res,
                   uint32_t uid) {
  Store& store = *ctx.store;
  std::optional<App> app =
      AppForRequest(store, res, req.matches[1].str(), uid, "vapp not found");
  if (!app) return;
  int64_t index = 0;
  (void)ParseInt(req.get_param_value("index"), &index);
  std::vector<hub::InstanceInfo> out;
  // Index 0 stands for all instances and selects the whole int64 range; index 3 selects 3 to 3.
  // The parameter is optional, which is why the parse result above is ignored.
  for (const InstanceRow& r :
       index == 0 ? store.Instances(app->name, INT64_MIN, INT64_MAX)
                  : store.Instances(app->name, index, index)) {
    out.push_back({app->name, app->owner, r.idx,
                   static_cast<uint32_t>(r.version), "local-house", r.state,
                   r.flavor, r.created_at});
  }
  ReplyJson(res, vorn::json::Encode(out));
}

// The single house must carry the same name that FindInstances puts in its rows, or a client could
// not match the two.
void Houses(const Context& ctx, Response& res) {
  std::vector<hub::HouseInfo> out{
      {"local-house", kLoopback, ctx.clock.Seconds(), false}};
  ReplyJson(res, vorn::json::Encode(out));
}

// GET /vorns/<name>/logs: the latest run-log lines of the application.
void InstanceLogs(Context& ctx, const Request& req, Response& res,
                  uint32_t uid) {
  Store& store = *ctx.store;
  std::optional<App> app =
      AppForRequest(store, res, req.matches[1].str(), uid, "vapp not found");
  if (!app) return;
  int64_t tail = 0;
  // A tail that is absent, not a number, 0 or negative falls back to 100 lines.
  if (!ParseInt(req.get_param_value("tail"), &tail) || tail <= 0) tail = 100;
  std::string text;
  for (const RunLogLine& l : store.RunLogTail(app->name, tail)) {
    text += FormatUtc(l.ts) + " " + l.line + "\n";
  }
  res.set_content(text, "text/plain");
}

}  // namespace

// The handlers keep a reference to ctx, so it must outlive the server's use of these routes. The
// function pointer is captured by value because route's parameters are gone when a request
// arrives.
void AddHubInstanceRoutes(httplib::Server& server, Context& ctx) {
  const std::string app = std::string("/vorns/") + kSeg;
  auto route = [&](std::string_view method, const std::string& pattern,
                   void (*fn)(Context&, const Request&, Response&, uint32_t)) {
    HubRoute(server, ctx, method, pattern,
             [&ctx, fn](const Request& req, Response& res, uint32_t uid) {
               fn(ctx, req, res, uid);
             });
  };
  route("POST", app + "/resize", Resize);
  route("POST", app + "/action", Action);
  route("GET", app + "/instances", FindInstances);
  route("GET", app + "/logs", InstanceLogs);
  // Registered directly because Houses takes no request or account and so does not fit route's
  // signature; the caller must still be authenticated.
  HubRoute(
      server, ctx, "GET", "/houses",
      [&ctx](const Request&, Response& res, uint32_t) { Houses(ctx, res); });
}

// The thread may enter Run before this constructor returns. Members are initialized in declaration
// order, so mu_, cv_ and stopping_ have to be declared before thread_.
Heartbeat::Heartbeat(Context& ctx) : ctx_(ctx), thread_([this] { Run(); }) {}

Heartbeat::~Heartbeat() { Stop(); }

// The flag is set under the mutex so that Run cannot miss the wake-up between testing it and going
// to sleep. The lock is released before the join, since Run needs it to leave its wait. A second
// call, such as the destructor's after an explicit Stop, finds nothing to join.
void Heartbeat::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Heartbeat::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  const auto period = std::chrono::seconds(
      ctx_.config.heartbeat_seconds > 0 ? ctx_.config.heartbeat_seconds : 30);
  // wait_for returns false when the period passes, which runs one beat, and true once stopping_ is
  // set, which ends the loop. The first beat therefore comes a full period after the start. The
  // mutex is held during a beat, so Stop waits for a running one to finish.
  while (!cv_.wait_for(lock, period, [this] { return stopping_; })) {
    Store& store = *ctx_.store;
    const int64_t now = ctx_.clock.Seconds();
    std::vector<RunLogEntry> lines;
    for (const InstanceRow& r : store.InstancesInState(kRunning)) {
      lines.push_back({r.app, 0, now,
                       Instance(r.idx) + " heartbeat, version " +
                           std::to_string(r.version) + ", " + kRunning});
    }
    (void)store.AppendRunLogs(lines);
    (void)store.PruneRunLogBefore(now - kRunLogSeconds);
  }
}

}  // namespace vorn::local
