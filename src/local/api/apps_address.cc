#include "local/api/apps_address.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// What the store said of apps (their mode, owner and access list, or that
// there is none), kept while nothing was written to the store since: a
// request then costs no read of the store for its app.
class AppCache {
 public:
  struct Entry {
    uint64_t generation = 0;
    RouteTarget target;  // without ports: those change without a write
  };

  std::optional<RouteTarget> Find(const std::string& app, uint64_t generation) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(app);
    if (it == entries_.end() || it->second.generation != generation) {
      return std::nullopt;
    }
    return it->second.target;
  }

  void Keep(const std::string& app, uint64_t generation,
            const RouteTarget& target) {
    std::lock_guard<std::mutex> lock(mu_);
    // Names nobody serves must not grow it without end.
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_[app] = Entry{generation, target};
  }

 private:
  static constexpr size_t kMaxEntries = 4096;
  std::mutex mu_;  // guards entries_
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace

RouterHooks AppsHooks(Context& ctx, InstanceControl& instances) {
  RouterHooks hooks;
  auto cache = std::make_shared<AppCache>();
  hooks.target = [&ctx, &instances, cache](const std::string& name) {
    // Read before the store is: a write meanwhile leaves what is read here
    // under a generation that is already gone.
    const uint64_t generation = ctx.store->Generation();
    if (std::optional<RouteTarget> kept = cache->Find(name, generation)) {
      if (kept->exists) kept->ports = instances.Ports(name);
      return *kept;
    }
    RouteTarget target;
    vorn::Result<std::optional<App>> app = ctx.store->LoadApp(name);
    vorn::Result<std::vector<uint32_t>> acl;
    if (app.ok() && app.value) acl = ctx.store->Acl(name);
    if (!app.ok() || !acl.ok()) {
      LogStoreError(app.ok() ? acl.err : app.err);
      target.unknown = true;
      return target;
    }
    if (app.value) {
      target.exists = true;
      target.acl_mode = app.value->acl_mode;
      target.owner = app.value->owner;
      target.acl_list = std::move(acl.value);
    }
    cache->Keep(name, generation, target);
    if (target.exists) target.ports = instances.Ports(name);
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
