#include "local/api/apps_address.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local/api/auth.h"

namespace vorn::local {
namespace {

// Whether the request's Authorization is vorn's own: a token the account
// service issued (expired or not) or a signature with an access key of any
// account (revoked or not). Anything else is the app's.
vorn::Result<bool> IsVornCredential(Context& ctx, const Request& req) {
  constexpr std::string_view kBearer = "Bearer ";
  constexpr std::string_view kMivo = "Mivo ";
  const std::string h = req.get_header_value("Authorization");
  if (h.rfind(kBearer, 0) == 0) {
    vorn::Result<std::optional<TokenRow>> token =
        ctx.store->Token(std::string_view(h).substr(kBearer.size()));
    if (!token.ok()) return token.err;
    return token.value.has_value();
  }
  if (h.rfind(kMivo, 0) == 0) {
    const std::string_view credential =
        std::string_view(h).substr(kMivo.size());
    const size_t colon = credential.find(':');
    if (colon == std::string_view::npos) return false;
    return ctx.store->KnownAccessKey(credential.substr(0, colon));
  }
  return false;
}

}  // namespace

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
    vorn::Result<bool> vorn = IsVornCredential(ctx, req);
    if (!vorn.ok()) {
      LogStoreError(vorn.err);
      caller.unchecked = true;
      return caller;
    }
    caller.sent_credential = vorn.value;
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
