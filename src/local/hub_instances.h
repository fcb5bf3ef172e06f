// The hub's instance endpoints: resize, the actions start, stop, upgrade
// and state, instance and house queries, and the latest run-log lines. The
// instances themselves are the supervisor's; these endpoints tell it what
// the owner asked for and answer with the rows it keeps true.
#pragma once

#include <httplib.h>

#include "local/service.h"

namespace vorn::local {

void AddHubInstanceRoutes(httplib::Server& server, Context& ctx);

}  // namespace vorn::local
