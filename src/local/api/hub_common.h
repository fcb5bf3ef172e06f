// Pieces shared by the hub's units: authenticated routes under the hub's
// base path, access checks, build states and flavor look-ups.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/vorncc.h"
#include "hub/vornhub.h"
#include "local/net/server.h"
#include "local/run/instance_control.h"
#include "local/state/context.h"

namespace vorn::local {

/// One request to a hub route, as its handler gets it.
struct HubCall {
  Context& ctx;
  InstanceControl& instances;
  const Request& req;
  Reply& res;
  /// The authenticated account.
  uint32_t uid;
  /// The caller's app, for routes that act on one (HubRouteSpec::app_missing):
  /// loaded, and owned by `uid`; null for the other routes.
  const App* app;
};

/// A hub handler: called only for an authenticated account, and for the
/// routes that act on an app only once that app is the caller's.
using HubHandler = void (*)(const HubCall& call);

/// One row of the hub's route table.
struct HubRouteSpec {
  /// "GET", "POST" or "DELETE".
  const char* method;
  /// Under the hub's base path; a regular expression in which "([^/]+)"
  /// captures one segment, already decoded. Routes that act on an app name
  /// it in the first captured segment.
  std::string pattern;
  /// Whether the route acts on the caller's app: null when it does not;
  /// otherwise the error text of the 404 for an app that does not exist
  /// (one that another account owns gets 403 "user not allowed to access").
  const char* app_missing;
  HubHandler handler;
};

/// Registers the `routes` on `server` in order (the first that matches a
/// request takes it). Every route answers an unauthenticated request with
/// "bad token" and echoes the request's X-Reqid. `ctx` and `instances`
/// must outlive the server.
void RegisterHubRoutes(Server& server, Context& ctx, InstanceControl& instances,
                       const std::vector<HubRouteSpec>& routes);

/// Runs `handler` for `call` with the caller's app named by the route's
/// first captured segment, or answers as HubRouteSpec::app_missing says:
/// for handlers that pick what to do before they know whether the app
/// needs loading.
void WithCallerApp(const HubCall& call, const char* app_missing,
                   HubHandler handler);

/// The pattern of one path segment (an application name or a number).
inline constexpr char kSeg[] = "([^/]+)";

/// The flavor named `name`, or nullopt when the hub has no such flavor.
std::optional<hub::FlavorInfo> FindFlavor(std::string_view name);

/// The build state of `version` of `app`, or nullopt when it does not
/// exist; an error when the store failed.
vorn::Result<std::optional<int64_t>> VersionState(Store& store,
                                                  std::string_view app,
                                                  int64_t version);

/// Loads the application of a request, replying `missing_text` with 404
/// when it does not exist and "user not allowed to access" with 403 when
/// `uid` is not its owner. Only the owner manages or inspects an app: the
/// access that `apply` grants to a protected one is for using it, and
/// never shows its settings, environment, versions, logs or instances.
/// A store that fails is answered with ReplyStoreError.
std::optional<App> AppForRequest(Store& store, Reply& res,
                                 std::string_view name, uint32_t uid,
                                 std::string_view missing_text);

}  // namespace vorn::local
