#include "local/hub_instances.h"

#include <chrono>

#include "hub/records_json.h"
#include "local/hub_common.h"

namespace vorn::local {
namespace {

using httplib::Request;
using httplib::Response;

// Run-log lines are kept for a week.
constexpr int64_t kRunLogSeconds = 7 * 86400;

std::vector<hub::InstanceState> States(Store& store, const std::string& app,
                                       int64_t first, int64_t last) {
  std::vector<hub::InstanceState> out;
  auto rows = store.Query(
      "SELECT idx, state, error, flavor, version, started_at FROM instances "
      "WHERE app = ? AND idx BETWEEN ? AND ? ORDER BY idx",
      {app, first, last});
  if (!rows.ok()) return out;
  for (const Row& r : rows.value) {
    hub::InstanceState s;
    s.Index = AsInt(r[0]);
    s.State = AsText(r[1]);
    s.Error = AsText(r[2]);
    s.Flavor = AsText(r[3]);
    s.Version = static_cast<uint32_t>(AsInt(r[4]));
    s.StartedAt = AsInt(r[5]);
    out.push_back(std::move(s));
  }
  return out;
}

std::string Instance(int64_t idx) { return "instance " + std::to_string(idx); }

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
  if (n > 0 &&
      (app->version == 0 ||
       VersionState(store, app->name, app->version) != kBuildSuccess)) {
    ReplyError(res, 400, "invalid vapp version");
    return;
  }
  vorn::Error err = store.Transaction([&]() -> vorn::Error {
    auto rows =
        store.Query("SELECT COALESCE(MAX(idx), 0) FROM instances WHERE app = ?",
                    {app->name});
    if (!rows.ok()) return rows.err;
    const int64_t have = AsInt(rows.value[0][0]);
    const int64_t now = ctx.clock.Seconds();
    for (int64_t i = have + 1; i <= n; ++i) {
      if (vorn::Error e = store.Exec(
              "INSERT INTO instances(app, idx, state, flavor, version, "
              "started_at, created_at) VALUES(?, ?, ?, ?, ?, ?, ?)",
              {app->name, i, kRunning, app->flavor, app->version, now, now})) {
        return e;
      }
      AppendRunLog(ctx, app->name,
                   Instance(i) + " started, version " +
                       std::to_string(app->version) + ", flavor " +
                       app->flavor);
    }
    for (int64_t i = have; i > n; --i) {
      AppendRunLog(ctx, app->name, Instance(i) + " removed");
    }
    return store.Exec("DELETE FROM instances WHERE app = ? AND idx > ?",
                      {app->name, n});
  });
  if (err) {
    ReplyError(res, 500, "db access error, try again later.");
    return;
  }
  ReplyJson(res, vorn::json::Encode(States(store, app->name, 1, n)));
}

// Applies `command` ("start", "stop" or "upgrade") to instance `idx`, now
// in `state`; starting a running or stopping a stopped one changes nothing.
vorn::Error Act(Context& ctx, const App& app, const std::string& command,
                int64_t idx, const std::string& state, int64_t upgrade_to) {
  Store& store = *ctx.store;
  const int64_t now = ctx.clock.Seconds();
  if (command == "start") {
    if (state == kRunning) return vorn::Error();
    AppendRunLog(ctx, app.name, Instance(idx) + " started");
    // A start picks up the application's flavor, as a reboot does.
    return store.Exec(
        "UPDATE instances SET state = ?, error = '', started_at = ?, "
        "flavor = ? WHERE app = ? AND idx = ?",
        {kRunning, now, app.flavor, app.name, idx});
  }
  if (command == "stop") {
    if (state == kStopped) return vorn::Error();
    AppendRunLog(ctx, app.name, Instance(idx) + " stopped");
    return store.Exec(
        "UPDATE instances SET state = ?, started_at = 0 "
        "WHERE app = ? AND idx = ?",
        {kStopped, app.name, idx});
  }
  // upgrade: the instance restarts on the new version.
  AppendRunLog(
      ctx, app.name,
      Instance(idx) + " upgraded to version " + std::to_string(upgrade_to));
  return store.Exec(
      "UPDATE instances SET state = ?, error = '', version = ?, "
      "started_at = ?, flavor = ? WHERE app = ? AND idx = ?",
      {kRunning, upgrade_to, now, app.flavor, app.name, idx});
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
  if (command == "state") {
    ReplyJson(res, vorn::json::Encode(States(store, app->name, first, last)));
    return;
  }
  if (app->version == 0) {
    ReplyError(res, 400, "invalid arguments");
    return;
  }
  int64_t upgrade_to = 0;
  if (command == "upgrade") {
    if (!ParseInt(req.get_param_value("upgrade_version"), &upgrade_to) ||
        VersionState(store, app->name, upgrade_to) != kBuildSuccess) {
      ReplyError(res, 400, "invalid vapp version");
      return;
    }
  }
  vorn::Error err = store.Transaction([&]() -> vorn::Error {
    auto rows = store.Query(
        "SELECT idx, state FROM instances WHERE app = ? AND idx BETWEEN ? AND "
        "? "
        "ORDER BY idx",
        {app->name, first, last});
    if (!rows.ok()) return rows.err;
    for (const Row& r : rows.value) {
      if (vorn::Error e =
              Act(ctx, *app, command, AsInt(r[0]), AsText(r[1]), upgrade_to)) {
        return e;
      }
    }
    return vorn::Error();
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
  auto rows = store.Query(
      "SELECT idx, version, state, flavor, created_at FROM instances "
      "WHERE app = ? AND (? = 0 OR idx = ?) ORDER BY idx",
      {app->name, index, index});
  std::vector<hub::InstanceInfo> out;
  if (rows.ok()) {
    for (const Row& r : rows.value) {
      out.push_back({app->name, app->owner, AsInt(r[0]),
                     static_cast<uint32_t>(AsInt(r[1])), "local-house",
                     AsText(r[2]), AsText(r[3]), AsInt(r[4])});
    }
  }
  ReplyJson(res, vorn::json::Encode(out));
}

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
  if (!ParseInt(req.get_param_value("tail"), &tail) || tail <= 0) tail = 100;
  auto rows = store.Query(
      "SELECT ts, line FROM (SELECT id, ts, line FROM runlog WHERE app = ? "
      "ORDER BY id DESC LIMIT ?) ORDER BY id",
      {app->name, tail});
  std::string text;
  if (rows.ok()) {
    for (const Row& r : rows.value) {
      text += FormatUtc(AsInt(r[0])) + " " + AsText(r[1]) + "\n";
    }
  }
  res.set_content(text, "text/plain");
}

}  // namespace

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
  HubRoute(
      server, ctx, "GET", "/houses",
      [&ctx](const Request&, Response& res, uint32_t) { Houses(ctx, res); });
}

Heartbeat::Heartbeat(Context& ctx) : ctx_(ctx), thread_([this] { Run(); }) {}

Heartbeat::~Heartbeat() { Stop(); }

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
  while (!cv_.wait_for(lock, period, [this] { return stopping_; })) {
    Store& store = *ctx_.store;
    (void)store.Transaction([&]() -> vorn::Error {
      auto rows = store.Query(
          "SELECT app, idx, version FROM instances WHERE state = ? "
          "ORDER BY app, idx",
          {kRunning});
      if (!rows.ok()) return rows.err;
      for (const Row& r : rows.value) {
        AppendRunLog(ctx_, AsText(r[0]),
                     Instance(AsInt(r[1])) + " heartbeat, version " +
                         AsText(r[2]) + ", " + kRunning);
      }
      return store.Exec("DELETE FROM runlog WHERE ts < ?",
                        {ctx_.clock.Seconds() - kRunLogSeconds});
    });
  }
}

}  // namespace vorn::local
