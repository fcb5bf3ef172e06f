/*
 * Puts hub handlers behind authentication and gives them shared look-ups. HubRoute passes the
 * authenticated account to the handler, which hands it to AppForRequest to check ownership.
 * Look-ups that can fail keep a store error apart from a plain absence.
 */
#include "local/hub_common.h"

#include "hub/flavors.h"
#include "local/auth.h"

namespace vorn::local {

void HubRoute(httplib::Server& server, Context& ctx, std::string_view method,
              const std::string& pattern, HubHandler handler) {
  auto wrapped = [&ctx, handler = std::move(handler)](
                     const httplib::Request& req, httplib::Response& res) {
    // Set before authentication, so refused requests carry their id back too.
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
    // Any method other than GET and POST lands here, so a misspelt one would register as DELETE.
    server.Delete(full, wrapped);
  }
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
  // The braces make a successful result holding an empty optional, which callers tell apart from
  // the error above.
  if (!row.value) return {std::nullopt};
  return {row.value->state};
}

std::optional<App> AppForRequest(Store& store, httplib::Response& res,
                                 std::string_view name, uint32_t uid,
                                 std::string_view missing_text) {
  vorn::Result<std::optional<App>> found = store.LoadApp(name);
  // After any nullopt the reply is already written, so callers must return without replying again.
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
