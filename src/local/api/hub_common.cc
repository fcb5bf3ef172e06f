#include "local/api/hub_common.h"

#include "hub/flavors.h"
#include "local/api/auth.h"
#include "local/api/reply.h"

namespace vorn::local {

void RegisterHubRoutes(Server& server, Context& ctx, InstanceControl& instances,
                       const std::vector<HubRouteSpec>& routes) {
  for (const HubRouteSpec& route : routes) {
    auto serve = [&ctx, &instances, app_missing = route.app_missing,
                  handler = route.handler](const Request& req, Reply& res) {
      res.set_header("X-Reqid", req.get_header_value("X-Reqid"));
      std::optional<uint32_t> uid = RequireAuth(ctx, req, res);
      if (!uid) return;
      const HubCall call{ctx, instances, req, res, *uid, nullptr};
      if (app_missing == nullptr) {
        handler(call);
      } else {
        WithCallerApp(call, app_missing, handler);
      }
    };
    const std::string full = std::string(kHubBase) + route.pattern;
    const std::string_view method = route.method;
    if (method == "GET") {
      server.Get(full, serve);
    } else if (method == "POST") {
      server.Post(full, serve);
    } else {
      server.Delete(full, serve);
    }
  }
}

void WithCallerApp(const HubCall& call, const char* app_missing,
                   HubHandler handler) {
  std::optional<App> app =
      AppForRequest(*call.ctx.store, call.res, call.req.matches[1].str(),
                    call.uid, app_missing);
  if (!app) return;
  handler(
      HubCall{call.ctx, call.instances, call.req, call.res, call.uid, &*app});
}

std::optional<hub::FlavorInfo> FindFlavor(std::string_view name) {
  const hub::Flavor* flavor = hub::FindFlavor(name);
  if (flavor == nullptr) return std::nullopt;
  return hub::FlavorInfo{std::string(flavor->name), flavor->resource};
}

vorn::Result<std::optional<int64_t>> VersionState(Store& store,
                                                  std::string_view app,
                                                  int64_t version) {
  vorn::Result<std::optional<VersionRow>> row = store.Version(app, version);
  if (!row.ok()) return row.err;
  if (!row.value) return {std::nullopt};
  return {row.value->state};
}

std::optional<App> AppForRequest(Store& store, Reply& res,
                                 std::string_view name, uint32_t uid,
                                 std::string_view missing_text) {
  vorn::Result<std::optional<App>> found = store.LoadApp(name);
  if (StoreFailed(res, found)) return std::nullopt;
  std::optional<App>& app = found.value;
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
