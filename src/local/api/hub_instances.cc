#include "local/api/hub_instances.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hub/records_json.h"
#include "local/api/hub_common.h"
#include "local/api/reply.h"
#include "local/run/instance_control.h"
#include "local/state/text.h"

namespace vorn::local {
namespace {

// The rows as the hub shows them: an instance that runs shows the version
// it runs, one that does not the version it will start with (its row's).
std::vector<hub::InstanceState> States(InstanceControl& instances,
                                       const std::string& app,
                                       const std::vector<InstanceRow>& rows) {
  const std::map<int64_t, int64_t> running = instances.RunningVersions(app);
  std::vector<hub::InstanceState> out;
  for (const InstanceRow& r : rows) {
    hub::InstanceState s;
    s.Index = r.idx;
    s.State = r.state;
    s.Error = r.error;
    s.Flavor = r.flavor;
    s.Version = static_cast<uint32_t>(ShownVersion(r, running));
    s.StartedAt = r.started_at;
    out.push_back(std::move(s));
  }
  return out;
}

// The first index in [first, last] that no instance of `rows` (the
// instances in that range, ordered by index) has; nullopt when every one
// is there.
std::optional<int64_t> MissingIndex(const std::vector<InstanceRow>& rows,
                                    int64_t first, int64_t last) {
  int64_t want = first;
  for (const InstanceRow& r : rows) {
    if (r.idx != want) return want;
    if (want == last) return std::nullopt;
    ++want;
  }
  if (first > last) return std::nullopt;
  return want;
}

// Replies 404 naming the first index of [first, last] that has no
// instance; false when there is none, so that the action may go on.
bool RefuseMissingIndex(Reply& res, const std::vector<InstanceRow>& rows,
                        int64_t first, int64_t last) {
  const std::optional<int64_t> missing = MissingIndex(rows, first, last);
  if (!missing) return false;
  ReplyError(res, 404,
             "instance " + std::to_string(*missing) + " does not exist");
  return true;
}

}  // namespace

void Resize(const HubCall& call) {
  const auto& [ctx, instances, req, res, uid, app] = call;
  Store& store = *ctx.store;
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
  if (n > 0) {
    vorn::Result<std::optional<int64_t>> state;
    if (app->version != 0) state = VersionState(store, app->name, app->version);
    if (StoreFailed(res, state)) return;
    if (state.value != kBuildSuccess) {
      ReplyError(res, 400, "invalid vapp version");
      return;
    }
  }
  vorn::Result<ResizeOutcome> outcome =
      instances.Resize(app->name, n, app->version, app->flavor);
  if (StoreFailed(res, outcome)) return;
  vorn::Result<std::vector<InstanceRow>> rows =
      store.Instances(app->name, 1, n);
  if (StoreFailed(res, rows)) return;
  ReplyJson(res, vorn::json::Encode(States(instances, app->name, rows.value)));
}

void Action(const HubCall& call) {
  const auto& [ctx, instances, req, res, uid, app] = call;
  Store& store = *ctx.store;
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
    vorn::Result<std::vector<InstanceRow>> rows =
        store.Instances(app->name, first, last);
    if (StoreFailed(res, rows)) return;
    if (RefuseMissingIndex(res, rows.value, first, last)) return;
    instances.Refresh(app->name);
    rows = store.Instances(app->name, first, last);
    if (StoreFailed(res, rows)) return;
    ReplyJson(res,
              vorn::json::Encode(States(instances, app->name, rows.value)));
    return;
  }
  if (app->version == 0) {
    ReplyError(res, 400, "invalid arguments");
    return;
  }
  int64_t upgrade_to = 0;
  if (command == "upgrade") {
    // The tool sends 0 for "the production version", as the cloud reads it.
    if (!ParseInt(req.get_param_value("upgrade_version"), &upgrade_to)) {
      upgrade_to = -1;
    } else if (upgrade_to == 0) {
      upgrade_to = app->version;
    }
    vorn::Result<std::optional<int64_t>> state =
        VersionState(store, app->name, upgrade_to);
    if (StoreFailed(res, state)) return;
    if (state.value != kBuildSuccess) {
      ReplyError(res, 400, "invalid vapp version");
      return;
    }
  }
  vorn::Result<std::vector<InstanceRow>> found =
      store.Instances(app->name, first, last);
  if (StoreFailed(res, found)) return;
  const std::vector<InstanceRow>& rows = found.value;
  if (RefuseMissingIndex(res, rows, first, last)) return;
  std::vector<int64_t> idxs;
  for (const InstanceRow& r : rows) idxs.push_back(r.idx);
  if (command == "stop") {
    instances.Stop(app->name, idxs);
  } else if (command == "start") {
    // Starting a running instance changes nothing.
    instances.Start(app->name, idxs);
  } else if (command == "upgrade") {
    // As the cloud does it: nothing restarts, and every instance runs the
    // new version from its next start (`restart`).
    if (vorn::Error err =
            instances.Upgrade(app->name, first, last, upgrade_to)) {
      ReplyStoreError(res, err);
      return;
    }
  }
  vorn::Result<std::vector<InstanceRow>> after =
      store.Instances(app->name, first, last);
  if (StoreFailed(res, after)) return;
  ReplyJson(res, vorn::json::Encode(States(instances, app->name, after.value)));
}

void FindInstances(const HubCall& call) {
  const auto& [ctx, instances, req, res, uid, app] = call;
  Store& store = *ctx.store;
  int64_t index = 0;
  (void)ParseInt(req.get_param_value("index"), &index);
  vorn::Result<std::vector<InstanceRow>> rows =
      index == 0 ? store.Instances(app->name, INT64_MIN, INT64_MAX)
                 : store.Instances(app->name, index, index);
  if (StoreFailed(res, rows)) return;
  const std::map<int64_t, int64_t> running =
      instances.RunningVersions(app->name);
  std::vector<hub::InstanceInfo> out;
  for (const InstanceRow& r : rows.value) {
    out.push_back({app->name, app->owner, r.idx,
                   static_cast<uint32_t>(ShownVersion(r, running)),
                   "local-house", r.state, r.flavor, r.created_at});
  }
  ReplyJson(res, vorn::json::Encode(out));
}

void Houses(const HubCall& call) {
  std::vector<hub::HouseInfo> out{
      {"local-house", kLoopback, call.ctx.clock.Seconds(), false}};
  ReplyJson(call.res, vorn::json::Encode(out));
}

// GET /vorns/<name>/logs: the latest run-log lines of the application.
void InstanceLogs(const HubCall& call) {
  const auto& [ctx, instances, req, res, uid, app] = call;
  Store& store = *ctx.store;
  int64_t tail = 0;
  if (!ParseInt(req.get_param_value("tail"), &tail) || tail <= 0) tail = 100;
  vorn::Result<std::vector<RunLogLine>> lines =
      store.RunLogTail(app->name, tail);
  if (StoreFailed(res, lines)) return;
  std::string text;
  for (const RunLogLine& l : lines.value) {
    text += FormatUtc(l.ts) + " " + l.line + "\n";
  }
  res.set_content(text, "text/plain");
}

}  // namespace vorn::local
