#include "local/api/apps_address.h"

#include <optional>
#include <utility>
#include <vector>

#include "local/api/auth.h"

namespace vorn::local {

RouterHooks AppsHooks(Context& ctx, InstanceControl& instances) {
  RouterHooks hooks;
  hooks.target = [&ctx, &instances](const std::string& name) {
    RouteTarget target;
    vorn::Result<std::optional<App>> app = ctx.store->LoadApp(name);
    vorn::Result<std::vector<uint32_t>> acl;
    if (app.ok() && app.value) acl = ctx.store->Acl(name);
    if (!app.ok() || !acl.ok()) {
      LogStoreError(app.ok() ? acl.err : app.err);
      target.unknown = true;
      return target;
    }
    if (!app.value) return target;
    target.exists = true;
    target.acl_mode = app.value->acl_mode;
    target.owner = app.value->owner;
    target.acl_list = std::move(acl.value);
    target.ports = instances.Ports(name);
    return target;
  };
  hooks.caller = [&ctx](const Request& req) {
    Caller caller;
    caller.sent_credential = req.has_header("Authorization");
    if (!caller.sent_credential) return caller;
    vorn::Result<std::optional<uint32_t>> account = Authenticate(ctx, req);
    if (!account.ok()) {
      LogStoreError(account.err);
      caller.unchecked = true;
    }
    caller.account = account.value;
    return caller;
  };
  return hooks;
}

}  // namespace vorn::local
