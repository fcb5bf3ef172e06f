#include "local/hub_common.h"

#include "hub/flavors.h"
#include "local/auth.h"

namespace vorn::local {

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

std::optional<hub::FlavorInfo> FindFlavor(std::string_view name) {
  const hub::Flavor* flavor = hub::FindFlavor(name);
  if (flavor == nullptr) return std::nullopt;
  return hub::FlavorInfo{std::string(flavor->name), flavor->resource};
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

}  // namespace vorn::local
