/*
 * Builds two callbacks that capture the context by reference and query it on each call, so no app
 * or caller data is kept here.
 */
#include "local/apps_address.h"

#include "local/auth.h"
#include "local/supervisor.h"

namespace vorn::local {

RouterHooks AppsHooks(Context& ctx) {
  RouterHooks hooks;
  hooks.target = [&ctx](const std::string& name) {
    RouteTarget target;
    std::optional<App> app = ctx.store->LoadApp(name);
    if (!app) return target;
    target.exists = true;
    target.acl_mode = app->acl_mode;
    target.owner = app->owner;
    target.acl_list = ctx.store->Acl(name);
    target.ports = ctx.supervisor->Ports(name);
    return target;
  };
  hooks.caller = [&ctx](const httplib::Request& req) {
    Caller caller;
    caller.sent_credential = req.has_header("Authorization");
    // Without the header no check runs; sent_credential stays true even when the check finds no
    // account, keeping the two cases apart.
    if (caller.sent_credential) caller.account = Authenticate(ctx, req);
    return caller;
  };
  return hooks;
}

}  // namespace vorn::local
