// The apps address of vorn-local: what the router asks of the store, the
// supervisor and the hub's credential check for one request.
#pragma once

#include "local/router.h"
#include "local/service.h"

namespace vorn::local {

/// The router's view of this vorn-local: an app's access mode, owner and
/// access list from the store, the ports of its running instances from the
/// supervisor, and the caller's account by the hub's own check of
/// bearer tokens and signatures. `ctx` (with its supervisor set) must
/// outlive the hooks.
RouterHooks AppsHooks(Context& ctx);

}  // namespace vorn::local
