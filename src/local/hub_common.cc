#include "local/hub_common.h"

#include <array>

#include "local/auth.h"

namespace vornlocal {

void HubRoute(httplib::Server& server, Context& ctx, std::string_view method,
              const std::string& pattern, HubHandler handler) {
  auto wrapped = [&ctx, handler = std::move(handler)](
                     const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Reqid", req.get_header_value("X-Reqid"));
    std::optional<uint32_t> uid = RequireAuth(ctx, req, res);
    if (!uid) return;
    handler(req, res, *uid);
  };
  const std::string full = std::string(kHubBase) + pattern;
  if (method == "GET") {
    server.Get(full, wrapped);
  } else if (method == "POST") {
    server.Post(full, wrapped);
  } else {
    server.Delete(full, wrapped);
  }
}

std::optional<App> LoadApp(Store& store, std::string_view name) {
  auto rows = store.Query(
      "SELECT name, owner, acl_mode, descr, create_time, method, url, "
      "version, flavor, max_dup, next_version FROM apps WHERE name = ?",
      {std::string(name)});
  if (!rows.ok() || rows.value.empty()) return std::nullopt;
  const Row& r = rows.value[0];
  App a;
  a.name = AsText(r[0]);
  a.owner = static_cast<uint32_t>(AsInt(r[1]));
  a.acl_mode = AsInt(r[2]);
  a.desc = AsText(r[3]);
  a.create_time = AsInt(r[4]);
  a.method = AsInt(r[5]);
  a.url = AsText(r[6]);
  a.version = AsInt(r[7]);
  a.flavor = AsText(r[8]);
  a.max_dup = AsInt(r[9]);
  a.next_version = AsInt(r[10]);
  return a;
}

std::optional<vornhub::FlavorInfo> FindFlavor(std::string_view name) {
  constexpr uint64_t kMiB = 1024 * 1024;
  // The same five flavors as the tool's menu.
  static const std::array<vornhub::FlavorInfo, 5> kFlavors{{
      {"M0C1", {1, 512 * kMiB, 100, 10240 * kMiB, 1000}},
      {"M1C2", {2, 1024 * kMiB, 200, 20480 * kMiB, 2000}},
      {"M2C4", {4, 2048 * kMiB, 400, 40960 * kMiB, 4000}},
      {"M4C8", {8, 4096 * kMiB, 800, 81920 * kMiB, 8000}},
      {"M8C12", {12, 8192 * kMiB, 1600, 163840 * kMiB, 16000}},
  }};
  for (const vornhub::FlavorInfo& f : kFlavors) {
    if (f.Name == name) return f;
  }
  return std::nullopt;
}

std::optional<int64_t> VersionState(Store& store, std::string_view app,
                                    int64_t version) {
  auto rows =
      store.Query("SELECT state FROM versions WHERE app = ? AND version = ?",
                  {std::string(app), version});
  if (!rows.ok() || rows.value.empty()) return std::nullopt;
  return AsInt(rows.value[0][0]);
}

std::optional<App> AppForRequest(Store& store, httplib::Response& res,
                                 std::string_view name, uint32_t uid,
                                 std::string_view missing_text) {
  std::optional<App> app = LoadApp(store, name);
  if (!app) {
    ReplyError(res, 404, missing_text);
    return std::nullopt;
  }
  if (app->owner != uid) {
    ReplyError(res, 403, "user not allowed to access");
    return std::nullopt;
  }
  return app;
}

}  // namespace vornlocal
