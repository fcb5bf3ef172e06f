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

constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kMivo = "Mivo ";

// Whether the request's Authorization is a vorn signature: one with an
// access key of any account (revoked or not).
vorn::Result<bool> IsVornSignature(Context& ctx, std::string_view h) {
  if (h.substr(0, kMivo.size()) != kMivo) return false;
  const std::string_view credential = h.substr(kMivo.size());
  const size_t colon = credential.find(':');
  if (colon == std::string_view::npos) return false;
  return ctx.store->KnownAccessKey(credential.substr(0, colon));
}

// What the store said of a key (an app's mode, owner and access list; a
// bearer token's row, or that there is none), kept while nothing was
// written to the store since: a request then costs no read of the store.
template <class Value>
class GenerationCache {
 public:
  std::optional<Value> Find(const std::string& key, uint64_t generation) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.generation != generation) {
      return std::nullopt;
    }
    return it->second.value;
  }

  void Keep(const std::string& key, uint64_t generation, const Value& value) {
    std::lock_guard<std::mutex> lock(mu_);
    // Keys nobody knows (made-up app names or tokens) must not grow it
    // without end.
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_[key] = Entry{generation, value};
  }

 private:
  struct Entry {
    uint64_t generation = 0;
    Value value;
  };
  static constexpr size_t kMaxEntries = 4096;
  std::mutex mu_;  // guards entries_
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace

RouterHooks AppsHooks(Context& ctx, InstanceControl& instances) {
  RouterHooks hooks;
  // The app without its ports: those change without a write.
  auto apps = std::make_shared<GenerationCache<RouteTarget>>();
  hooks.target = [&ctx, &instances, apps](const std::string& name) {
    // Read before the store is: a write meanwhile leaves what is read here
    // under a generation that is already gone.
    const uint64_t generation = ctx.store->Generation();
    if (std::optional<RouteTarget> kept = apps->Find(name, generation)) {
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
    apps->Keep(name, generation, target);
    if (target.exists) target.ports = instances.Ports(name);
    return target;
  };
  auto tokens = std::make_shared<GenerationCache<std::optional<TokenRow>>>();
  hooks.caller = [&ctx, tokens](const Request& req) {
    Caller caller;
    const std::string h = req.get_header_value("Authorization");
    if (h.rfind(kBearer, 0) == 0) {
      // A token is vorn's when the account service issued it, expired or
      // not; it names its account only while it is live.
      const std::string token = h.substr(kBearer.size());
      const uint64_t generation = ctx.store->Generation();
      std::optional<std::optional<TokenRow>> row =
          tokens->Find(token, generation);
      if (!row) {
        vorn::Result<std::optional<TokenRow>> found = ctx.store->Token(token);
        if (!found.ok()) {
          LogStoreError(found.err);
          caller.unchecked = true;
          return caller;
        }
        row = found.value;
        tokens->Keep(token, generation, *row);
      }
      caller.sent_credential = row->has_value();
      if (*row && TokenLive(ctx, **row)) caller.account = (*row)->uid;
      return caller;
    }
    vorn::Result<bool> signature = IsVornSignature(ctx, h);
    if (!signature.ok()) {
      LogStoreError(signature.err);
      caller.unchecked = true;
      return caller;
    }
    // Anything else is the app's own.
    caller.sent_credential = signature.value;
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
