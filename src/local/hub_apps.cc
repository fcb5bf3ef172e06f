#include "local/hub_apps.h"

#include <filesystem>

#include "hub/records_json.h"
#include "local/hub_builds.h"
#include "local/hub_common.h"

namespace vorn::local {
namespace {

using httplib::Request;
using httplib::Response;

// In bytes, not letters: 500 pass, while 251 two-byte UTF-8 letters make 502 and are refused.
// Register and ChangeDesc share the limit.
constexpr size_t kMaxDesc = 500;

void ReplyOk(Response& res) { res.status = 200; }

bool IsAdmin(Store& store, uint32_t uid) {
  auto rows =
      store.Query("SELECT admin FROM accounts WHERE uid = ?", {int64_t{uid}});
  return rows.ok() && !rows.value.empty() && AsInt(rows.value[0][0]) != 0;
}

// The error text of a name that cannot be registered, or "" for a good one.
std::string CheckName(std::string_view name) {
  if (name.empty()) return "invalid vorn";
  // The length is tested before the letters, so "App" is told about its length and "MyApp1" about
  // its capitals. 5 and 20 are both allowed.
  if (name.size() < 5 || name.size() > 20) return "invalid vorn length";
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return "invalid vorn name, only [a-z0-9-_]";
  }
  return std::string();
}

int64_t InstanceCount(Store& store, const std::string& app) {
  auto rows =
      store.Query("SELECT COUNT(*) FROM instances WHERE app = ?", {app});
  return rows.ok() && !rows.value.empty() ? AsInt(rows.value[0][0]) : 0;
}

std::vector<uint32_t> AclList(Store& store, const std::string& app) {
  std::vector<uint32_t> out;
  auto rows =
      store.Query("SELECT uid FROM acl WHERE app = ? ORDER BY uid", {app});
  if (rows.ok()) {
    for (const Row& r : rows.value) {
      out.push_back(static_cast<uint32_t>(AsInt(r[0])));
    }
  }
  return out;
}

void Register(Context& ctx, const Request& req, Response& res, uint32_t uid) {
  const std::string name = req.get_param_value("vorn");
  const std::string desc = req.get_param_value("desc");
  if (std::string bad = CheckName(name); !bad.empty()) {
    ReplyError(res, 400, bad);
    return;
  }
  if (desc.size() > kMaxDesc) {
    ReplyError(res, 400, "vorn desc too long");
    return;
  }
  int64_t mode = 0;
  if (!ParseInt(req.get_param_value("acl_mode"), &mode) || mode < 0 ||
      mode > 2) {
    ReplyError(res, 400, "invalid args");
    return;
  }
  Store& store = *ctx.store;
  if (mode == 0 && !IsAdmin(store, uid)) {
    ReplyError(res, 403, "user not permitted");
    return;
  }
  std::string refused;
  vorn::Error err = store.Transaction([&]() -> vorn::Error {
    if (LoadApp(store, name)) {
      refused = "vorn name conflicted";
      return vorn::Error();
    }
    auto rows = store.Query("SELECT COUNT(*) FROM apps WHERE owner = ?",
                            {int64_t{uid}});
    if (!rows.ok()) return rows.err;
    if (AsInt(rows.value[0][0]) >= kAppQuota) {
      refused = "exceed vapp quota";
      return vorn::Error();
    }
    return store.Exec(
        "INSERT INTO apps(name, owner, acl_mode, descr, create_time) "
        "VALUES(?, ?, ?, ?, ?)",
        {name, int64_t{uid}, mode, desc, ctx.clock.Nanos()});
  });
  if (err) {
    ReplyError(res, 500, "server fatal: db error");
  } else if (!refused.empty()) {
    ReplyError(res, refused == "vorn name conflicted" ? 409 : 403, refused);
  } else {
    ReplyOk(res);
  }
}

void Unregister(Context& ctx, const Request& req, Response& res, uint32_t uid) {
  Store& store = *ctx.store;
  std::optional<App> app =
      AppForRequest(store, res, req.matches[1].str(), uid, "vapp not found");
  if (!app) return;
  std::vector<std::string> archives;
  vorn::Error err = store.Transaction([&]() -> vorn::Error {
    auto rows = store.Query(
        "SELECT source FROM versions WHERE app = ? AND source LIKE 'src/%'",
        {app->name});
    if (!rows.ok()) return rows.err;
    for (const Row& r : rows.value) archives.push_back(AsText(r[0]));
    for (const char* table :
         {"apps WHERE name", "acl WHERE app", "envs WHERE app",
          "versions WHERE app", "instances WHERE app", "runlog WHERE app",
          "buildlogs WHERE app", "uploads WHERE app", "pushes WHERE app"}) {
      if (vorn::Error e = store.Exec(
              std::string("DELETE FROM ") + table + " = ?", {app->name})) {
        return e;
      }
    }
    return vorn::Error();
  });
  if (err) {
    ReplyError(res, 500, "db access error, try again later");
    return;
  }
  for (const std::string& a : archives) {
    std::error_code ec;
    std::filesystem::remove(ArchivePath(store, a), ec);
  }
  ReplyOk(res);
}

void Apply(Context& ctx, const Request& req, Response& res, uint32_t uid,
           bool revoke) {
  Store& store = *ctx.store;
  std::optional<App> app = LoadApp(store, req.matches[1].str());
  if (!app) {
    ReplyError(res, 404, "no such vorn found");
    return;
  }
  if (!revoke && app->acl_mode != 1) {
    ReplyError(res, 403, "apply not permitted");
    return;
  }
  vorn::Error err =
      revoke ? store.Exec("DELETE FROM acl WHERE app = ? AND uid = ?",
                          {app->name, int64_t{uid}})
             : store.Exec("INSERT OR IGNORE INTO acl(app, uid) VALUES(?, ?)",
                          {app->name, int64_t{uid}});
  if (err) {
    ReplyError(res, 500, "server fatal: db error");
    return;
  }
  ReplyOk(res);
}

void Info(Context& ctx, const Request& req, Response& res, uint32_t uid) {
  Store& store = *ctx.store;
  std::optional<App> app = AppForRequest(store, res, req.matches[1].str(), uid,
                                         "no such vorn found");
  if (!app) return;
  hub::VornInfo info;
  info.Vorn = app->name;
  info.Owner = app->owner;
  info.AclMode = static_cast<uint8_t>(app->acl_mode);
  info.AclList = AclList(store, app->name);
  info.CreateTime = app->create_time;
  info.Method = static_cast<uint8_t>(app->method);
  info.Url = app->url;
  info.Desc = app->desc;
  info.Duplication = static_cast<uint32_t>(InstanceCount(store, app->name));
  info.Quota.MaxDuplication = static_cast<uint32_t>(app->max_dup);
  info.Version = static_cast<uint32_t>(app->version);
  info.Flavor = FindFlavor(app->flavor).value_or(hub::FlavorInfo{});
  auto rows =
      store.Query("SELECT key, value FROM envs WHERE app = ?", {app->name});
  if (rows.ok()) {
    for (const Row& r : rows.value) info.Envs[AsText(r[0])] = AsText(r[1]);
  }
  ReplyJson(res, vorn::json::Encode(info));
}

void List(Context& ctx, Response& res, uint32_t uid) {
  auto rows = ctx.store->Query(
      "SELECT name FROM apps WHERE owner = ? ORDER BY create_time, name",
      {int64_t{uid}});
  nlohmann::json out = nlohmann::json::array();
  if (rows.ok()) {
    for (const Row& r : rows.value) out.push_back(AsText(r[0]));
  }
  ReplyJson(res, out);
}

void ListSelf(Context& ctx, Response& res, uint32_t uid) {
  Store& store = *ctx.store;
  auto rows = store.Query(
      "SELECT name FROM apps WHERE owner = ? ORDER BY create_time, name",
      {int64_t{uid}});
  std::vector<hub::VornInfoDigest> out;
  if (rows.ok()) {
    for (const Row& r : rows.value) {
      std::optional<App> app = LoadApp(store, AsText(r[0]));
      if (!app) continue;
      out.push_back({app->name, app->owner, static_cast<uint8_t>(app->acl_mode),
                     AclList(store, app->name), app->create_time, app->desc});
    }
  }
  ReplyJson(res, vorn::json::Encode(out));
}

void Query(Context& ctx, const Request& req, Response& res, uint32_t uid) {
  Store& store = *ctx.store;
  int64_t owner = 0;
  if (!ParseInt(req.get_param_value("uid"), &owner)) {
    ReplyError(res, 400, "invalid args");
    return;
  }
  auto rows = store.Query(
      "SELECT name FROM apps WHERE owner = ? ORDER BY create_time, name",
      {owner});
  std::vector<hub::VornBrief> out;
  if (rows.ok()) {
    for (const Row& r : rows.value) {
      std::optional<App> app = LoadApp(store, AsText(r[0]));
      if (!app || (app->owner != uid && app->acl_mode == 2)) continue;
      out.push_back({app->name, app->owner, static_cast<uint8_t>(app->acl_mode),
                     static_cast<uint32_t>(AclList(store, app->name).size()),
                     app->create_time,
                     static_cast<int32_t>(InstanceCount(store, app->name))});
    }
  }
  ReplyJson(res, vorn::json::Encode(out));
}

void ChangeEnv(Context& ctx, const Request& req, Response& res, uint32_t uid) {
  Store& store = *ctx.store;
  std::optional<App> app =
      AppForRequest(store, res, req.matches[1].str(), uid, "vapp not found");
  if (!app) return;
  const std::string op = req.get_param_value("op");
  const std::string key = req.get_param_value("key");
  if (key.empty() || (op != "set" && op != "del")) {
    ReplyError(res, 400, "invalid arguments");
    return;
  }
  vorn::Error err =
      op == "set" ? store.Exec(
                        "INSERT OR REPLACE INTO envs(app, key, value) "
                        "VALUES(?, ?, ?)",
                        {app->name, key, req.get_param_value("value")})
                  : store.Exec("DELETE FROM envs WHERE app = ? AND key = ?",
                               {app->name, key});
  if (err) {
    ReplyError(res, 500, "db access error, try again later.");
    return;
  }
  ReplyOk(res);
}

// Sets one column of the application row from an integer form value within
// [lo, hi].
void ChangeInt(Context& ctx, const Request& req, Response& res, uint32_t uid,
               const char* param, const char* column, int64_t lo, int64_t hi) {
  Store& store = *ctx.store;
  std::optional<App> app =
      AppForRequest(store, res, req.matches[1].str(), uid, "vapp not found");
  if (!app) return;
  int64_t v = 0;
  if (!ParseInt(req.get_param_value(param), &v) || v < lo || v > hi) {
    ReplyError(res, 400, "invalid args");
    return;
  }
  if (std::string_view(column) == "acl_mode" && v == 0 &&
      !IsAdmin(store, uid)) {
    ReplyError(res, 403, "user not permitted");
    return;
  }
  if (store.Exec(
          std::string("UPDATE apps SET ") + column + " = ? WHERE name = ?",
          {v, app->name})) {
    ReplyError(res, 500, "db access error, try again later.");
    return;
  }
  ReplyOk(res);
}

void ChangeDesc(Context& ctx, const Request& req, Response& res, uint32_t uid,
                bool of_version) {
  Store& store = *ctx.store;
  std::optional<App> app = AppForRequest(store, res, req.matches[1].str(), uid,
                                         "no such vorn found");
  if (!app) return;
  const std::string desc = req.get_param_value("desc");
  if (desc.size() > kMaxDesc) {
    ReplyError(res, 400, "vorn desc too long");
    return;
  }
  vorn::Error err;
  if (of_version) {
    int64_t v = 0;
    if (!ParseInt(req.matches[2].str(), &v) ||
        !VersionState(store, app->name, v)) {
      ReplyError(res, 400, "invalid args");
      return;
    }
    err = store.Exec(
        "UPDATE versions SET descr = ? WHERE app = ? AND version = ?",
        {desc, app->name, v});
  } else {
    err = store.Exec("UPDATE apps SET descr = ? WHERE name = ?",
                     {desc, app->name});
  }
  if (err) {
    ReplyError(res, 500, "server fatal: db error");
    return;
  }
  ReplyOk(res);
}

void ChangeText(Context& ctx, const Request& req, Response& res, uint32_t uid,
                const char* param, const char* column) {
  Store& store = *ctx.store;
  std::optional<App> app =
      AppForRequest(store, res, req.matches[1].str(), uid, "vapp not found");
  if (!app) return;
  if (store.Exec(
          std::string("UPDATE apps SET ") + column + " = ? WHERE name = ?",
          {req.get_param_value(param), app->name})) {
    ReplyError(res, 500, "db access error, try again later.");
    return;
  }
  ReplyOk(res);
}

void SwitchFlavor(Context& ctx, const Request& req, Response& res,
                  uint32_t uid) {
  Store& store = *ctx.store;
  std::optional<App> app =
      AppForRequest(store, res, req.matches[1].str(), uid, "vapp not found");
  if (!app) return;
  const std::string flavor = req.get_param_value("flavor");
  if (!FindFlavor(flavor)) {
    ReplyError(res, 400, "invalid flavour");
    return;
  }
  if (store.Exec("UPDATE apps SET flavor = ? WHERE name = ?",
                 {flavor, app->name})) {
    ReplyError(res, 500, "db access error, try again later.");
    return;
  }
  ReplyOk(res);
}

// POST /vorns/<name> carries one of several changes, told apart by the
// parameter it names.
void ChangeApp(Context& ctx, const Request& req, Response& res, uint32_t uid) {
  if (req.has_param("version")) {
    SwitchVersion(ctx, req, res, uid);
  } else if (req.has_param("flavor")) {
    SwitchFlavor(ctx, req, res, uid);
  } else if (req.has_param("resource_entry")) {
    ChangeText(ctx, req, res, uid, "resource_entry", "resource_entry");
  } else if (req.has_param("base_image")) {
    ChangeText(ctx, req, res, uid, "base_image", "base_image");
  } else {
    ReplyError(res, 400, "invalid args");
  }
}

}  // namespace

void AddHubAppRoutes(httplib::Server& server, Context& ctx) {
  using std::string;
  const string app = string("/vorns/") + kSeg;
  auto route = [&](std::string_view method, const string& pattern,
                   auto handler) {
    HubRoute(server, ctx, method, pattern, handler);
  };
  // Fixed paths first: the routes are tried in the order they were added.
  route("GET", "/vorns", [&ctx](const Request&, Response& res, uint32_t uid) {
    List(ctx, res, uid);
  });
  route("GET", "/vorns/self",
        [&ctx](const Request&, Response& res, uint32_t uid) {
          ListSelf(ctx, res, uid);
        });
  route("GET", "/vorns/query",
        [&ctx](const Request& req, Response& res, uint32_t uid) {
          Query(ctx, req, res, uid);
        });
  route("GET", "/vorn/exist",
        [&ctx](const Request& req, Response& res, uint32_t) {
          ReplyJson(
              res,
              LoadApp(*ctx.store, req.get_param_value("vorn")).has_value());
        });
  route("POST", "/vorns",
        [&ctx](const Request& req, Response& res, uint32_t uid) {
          Register(ctx, req, res, uid);
        });
  route("POST", "/vorns/migrate",
        [](const Request&, Response& res, uint32_t) { ReplyOk(res); });
  route("POST", string("/provider/") + kSeg + "/quota",
        [](const Request&, Response& res, uint32_t) { ReplyOk(res); });
  route("GET", app, [&ctx](const Request& req, Response& res, uint32_t uid) {
    Info(ctx, req, res, uid);
  });
  route("DELETE", app, [&ctx](const Request& req, Response& res, uint32_t uid) {
    Unregister(ctx, req, res, uid);
  });
  route("POST", app, [&ctx](const Request& req, Response& res, uint32_t uid) {
    ChangeApp(ctx, req, res, uid);
  });
  route("POST", app + "/apply",
        [&ctx](const Request& req, Response& res, uint32_t uid) {
          Apply(ctx, req, res, uid, false);
        });
  route("POST", app + "/unapply",
        [&ctx](const Request& req, Response& res, uint32_t uid) {
          Apply(ctx, req, res, uid, true);
        });
  route("POST", app + "/env",
        [&ctx](const Request& req, Response& res, uint32_t uid) {
          ChangeEnv(ctx, req, res, uid);
        });
  route("POST", app + "/aclmode",
        [&ctx](const Request& req, Response& res, uint32_t uid) {
          ChangeInt(ctx, req, res, uid, "acl_mode", "acl_mode", 0, 2);
        });
  route("POST", app + "/method",
        [&ctx](const Request& req, Response& res, uint32_t uid) {
          ChangeInt(ctx, req, res, uid, "method", "method", 0, 1);
        });
  route("POST", app + "/quota",
        [&ctx](const Request& req, Response& res, uint32_t uid) {
          ChangeInt(ctx, req, res, uid, "max_duplication", "max_dup", 0, 1000);
        });
  route("POST", app + "/url",
        [&ctx](const Request& req, Response& res, uint32_t uid) {
          ChangeText(ctx, req, res, uid, "url", "url");
        });
  route("POST", app + "/desc",
        [&ctx](const Request& req, Response& res, uint32_t uid) {
          ChangeDesc(ctx, req, res, uid, false);
        });
  route("POST", app + "/version/" + kSeg + "/desc",
        [&ctx](const Request& req, Response& res, uint32_t uid) {
          ChangeDesc(ctx, req, res, uid, true);
        });
}

}  // namespace vorn::local
