// The apps address of vorn-local: what the router asks of the store, the
// supervisor and the hub's credential check for one request.
#pragma once

#include "local/net/router.h"
#include "local/run/instance_control.h"
#include "local/state/context.h"

namespace vorn::local {

/// The router's view of this vorn-local: an app's access mode, owner and
/// access list from the store, the ports of its running instances from the
/// supervisor, and the caller's account by the hub's own check of
/// bearer tokens and signatures. `ctx` and `instances` must outlive the
/// hooks.
RouterHooks AppsHooks(Context& ctx, InstanceControl& instances);

}  // namespace vorn::local
