// The hub's application endpoints: register, remove, describe and change
// applications, their environment and access, and access requests.
#pragma once

#include <httplib.h>

#include "local/service.h"

namespace vorn::local {

/// Most applications one account may own ("exceed vapp quota" beyond).
inline constexpr int64_t kAppQuota = 20;

void AddHubAppRoutes(httplib::Server& server, Context& ctx);

}  // namespace vorn::local
