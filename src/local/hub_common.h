// Pieces shared by the hub's units: authenticated routes under the hub's
// base path, access checks, build states and flavor look-ups.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "hub/vorncc.h"
#include "hub/vornhub.h"
#include "local/service.h"

namespace vorn::local {

/// A hub handler, called only for an authenticated account `uid`.
using HubHandler = std::function<void(const httplib::Request&,
                                      httplib::Response&, uint32_t uid)>;

/// Registers `handler` for `method` ("GET", "POST", "DELETE") on the hub's
/// base path + `pattern` (a regular expression; "([^/]+)" captures one
/// segment, already decoded). Unauthenticated requests get "bad token".
void HubRoute(httplib::Server& server, Context& ctx, std::string_view method,
              const std::string& pattern, HubHandler handler);

/// The pattern of one path segment (an application name or a number).
inline constexpr char kSeg[] = "([^/]+)";

/// The flavor named `name`, or nullopt when the hub has no such flavor.
std::optional<hub::FlavorInfo> FindFlavor(std::string_view name);

/// Version record rows: state, create_at (ns), descr. The state column holds
/// the hub's image states, the numbers the tool shows as texts.
inline constexpr int64_t kBuilding = hub::kBuilding.value;
inline constexpr int64_t kBuildFailed = hub::kBuildFailed.value;
inline constexpr int64_t kBuildSuccess = hub::kBuildSuccess.value;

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
std::optional<App> AppForRequest(Store& store, httplib::Response& res,
                                 std::string_view name, uint32_t uid,
                                 std::string_view missing_text);

}  // namespace vorn::local
