// The hub: one table of its routes, each with its handler and whether it
// acts on the caller's app.
#pragma once

#include <vector>

#include "local/api/hub_common.h"
#include "local/net/server.h"
#include "local/run/instance_control.h"
#include "local/state/context.h"

namespace vorn::local {

/// Every route of the hub, in the order they are tried: fixed paths before
/// the patterns that would also match them.
const std::vector<HubRouteSpec>& HubRoutes();

/// Serves HubRoutes() on `server`; `ctx` and `instances` must outlive it.
void AddHubRoutes(Server& server, Context& ctx, InstanceControl& instances);

}  // namespace vorn::local
