/*
 * Answers the hub's requests about applications by checking the form values, calling the store and
 * writing the reply. Handlers that use `app` need it already loaded into the HubCall; AppExists
 * and Apply look the app up by name, and ChangeApp goes through WithCallerApp before it hands on
 * to a handler. Values are checked before anything is written, and a handler returns right after
 * an error reply, so a request gets one answer. Removing an app is the one change here that also
 * touches files, and it does so after the app itself has been removed.
 */
#include "local/api/hub_apps.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hub/records_json.h"
#include "local/api/hub_builds.h"
#include "local/api/hub_common.h"
#include "local/api/reply.h"
#include "local/net/router.h"
#include "local/run/instance_control.h"
#include "local/run/runtime.h"
#include "local/state/layout.h"
#include "local/state/text.h"

namespace vorn::local {
namespace {

// In bytes, not characters, and inclusive: 500 is accepted, 501 refused. It holds for descriptions
// of apps and of versions.
constexpr size_t kMaxDesc = 500;

void ReplyOk(Reply& res) { res.status = 200; }

// An account that does not exist counts as no admin, not as an error. A store failure is returned
// as such, so callers can tell it from a refusal.
vorn::Result<bool> IsAdmin(Store& store, uint32_t uid) {
  vorn::Result<std::optional<AccountRow>> account = store.Account(uid);
  if (!account.ok()) return account.err;
  return account.value && account.value->admin;
}

// Whether `key` may be set as an environment variable of an app: a shell
// variable name ([A-Za-z_][A-Za-z0-9_]*), so that every instance can read
// it, and none of the names each instance is started with (they would be
// replaced at every start, so a value set for them would silently not hold).
bool SettableEnvKey(std::string_view key) {
  // A digit may stand anywhere but first: "A9" passes, "9A" does not.
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  // An exact comparison, so a name that differs just in case is still settable.
  for (std::string_view name : kInstanceVariableNames) {
    if (key == name) return false;
  }
  return true;
}

// The error text of a name that cannot be registered, or "" for a good one.
std::string CheckName(std::string_view name) {
  // Empty comes before length so that it gets its own text. Lengths 5 and 20 are both allowed:
  // "abcd" fails on length, "My-App" on its capitals.
  if (name.empty()) return "invalid vorn";
  if (name.size() < 5 || name.size() > 20) return "invalid vorn length";
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return "invalid vorn name, only [a-z0-9-_]";
  }
  return std::string();
}

}  // namespace

// Finds the app by name alone, whoever owns it, and answers with a bare JSON true or false.
void AppExists(const HubCall& call) {
  vorn::Result<std::optional<App>> found =
      call.ctx.store->LoadApp(call.req.get_param_value("vorn"));
  if (StoreFailed(call.res, found)) return;
  ReplyJson(call.res, found.value.has_value());
}

void ReplyNothing(const HubCall& call) { ReplyOk(call.res); }

// Checks run from the cheapest up: name, description and mode from the request alone, then the
// account lookup that mode 0 needs, then the registration itself.
void Register(const HubCall& call) {
  const auto& [ctx, instances, req, res, uid, app] = call;
  const std::string name = req.get_param_value("vorn");
  const std::string desc = req.get_param_value("desc");
  if (std::string bad = CheckName(name); !bad.empty()) {
    ReplyError(res, 400, bad);
    return;
  }
  if (desc.size() > kMaxDesc) {
    ReplyError(res, 400, "vorn desc too long");
    return;
  }
  int64_t mode = 0;
  // A missing or non-numeric acl_mode is refused too; there is no default.
  if (!ParseInt(req.get_param_value("acl_mode"), &mode) || mode < 0 ||
      mode > 2) {
    ReplyError(res, 400, "invalid args");
    return;
  }
  Store& store = *ctx.store;
  // Mode 0 is for admins. ChangeInt keeps the same rule, and the two must stay in step, or an
  // account could register with another mode and then switch.
  if (mode == 0) {
    vorn::Result<bool> admin = IsAdmin(store, uid);
    if (StoreFailed(res, admin)) return;
    if (!admin.value) {
      ReplyError(res, 403, "user not permitted");
      return;
    }
  }
  // Whether the name is free and the quota has room is decided inside this one call, which gets
  // the quota as an argument; the branches below just turn its outcome into a status.
  vorn::Result<RegisterOutcome> outcome =
      store.RegisterApp({name, uid, mode, desc, ctx.clock.Nanos()}, kAppQuota);
  if (!outcome.ok()) {
    LogStoreError(outcome.err);
    ReplyError(res, 500, "server fatal: db error");
  } else if (outcome.value == RegisterOutcome::kNameTaken) {
    ReplyError(res, 409, "vorn name conflicted");
  } else if (outcome.value == RegisterOutcome::kOverQuota) {
    ReplyError(res, 403, "exceed vapp quota");
  } else {
    ReplyOk(res);
  }
}

// Removes the app first and its files after. If RemoveApp fails, no file has been touched and the
// caller can try again.
void Unregister(const HubCall& call) {
  const auto& [ctx, instances, req, res, uid, app] = call;
  Store& store = *ctx.store;
  vorn::Result<std::vector<std::string>> archives =
      instances.RemoveApp(app->name);
  if (!archives.ok()) {
    LogStoreError(archives.err);
    ReplyError(res, 500, "db access error, try again later");
    return;
  }
  for (const std::string& a : archives.value) {
    std::error_code ec;
    // With an error_code, remove() does not throw, and a file already gone is no error. The result
    // is left aside because the app no longer exists by now and the reply is a success either way.
    std::filesystem::remove(ArchivePath(store.dir(), a), ec);
  }
  std::error_code ec;
  // Takes the releases of every version at once, since they lie under one directory named after
  // the app.
  std::filesystem::remove_all(
      std::filesystem::path(ReleasesRoot(store.dir())) / app->name, ec);
  ReplyOk(res);
}

// The caller is usually not the owner, so the app is loaded here by the name in the route, and
// SetAcl adds or removes the caller's own uid, not one from the form.
void Apply(const HubCall& call, bool revoke) {
  Reply& res = call.res;
  const uint32_t uid = call.uid;
  Store& store = *call.ctx.store;
  vorn::Result<std::optional<App>> found =
      store.LoadApp(call.req.matches[1].str());
  if (StoreFailed(res, found)) return;
  const std::optional<App>& app = found.value;
  if (!app) {
    ReplyError(res, 404, "no such vorn found");
    return;
  }
  // Access can be asked for in mode 1 alone, but given up in any mode: after an app moves from
  // mode 1 to 2, apply gets a 403 while unapply still works.
  if (!revoke && app->acl_mode != 1) {
    ReplyError(res, 403, "apply not permitted");
    return;
  }
  if (vorn::Error err = store.SetAcl(app->name, uid, !revoke)) {
    LogStoreError(err);
    ReplyError(res, 500, "server fatal: db error");
    return;
  }
  ReplyOk(res);
}

// Reads everything from the store before it fills the record, so a failed read ends in an error
// reply and never in a half-filled description.
void Info(const HubCall& call) {
  const auto& [ctx, instances, req, res, uid, app] = call;
  Store& store = *ctx.store;
  vorn::Result<std::vector<uint32_t>> acl = store.Acl(app->name);
  if (StoreFailed(res, acl)) return;
  vorn::Result<int64_t> count = store.InstanceCount(app->name);
  if (StoreFailed(res, count)) return;
  vorn::Result<std::map<std::string, std::string>> envs = store.Envs(app->name);
  if (StoreFailed(res, envs)) return;
  hub::VornInfo info;
  info.Vorn = app->name;
  info.Owner = app->owner;
  info.AclMode = static_cast<uint8_t>(app->acl_mode);
  info.AclList = std::move(acl.value);
  info.CreateTime = app->create_time;
  info.Method = static_cast<uint8_t>(app->method);
  // A source app is served by the apps address, at a host of its own; an
  // image app keeps the address it was given.
  info.Url = app->method == 0 ? AppHostUrl(app->name, ctx.apps_port) : app->url;
  info.Desc = app->desc;
  info.Duplication = static_cast<uint32_t>(count.value);
  info.Quota.MaxDuplication = static_cast<uint32_t>(app->max_dup);
  info.Version = static_cast<uint32_t>(app->version);
  // A stored flavor name that FindFlavor does not know gives an empty record instead of failing
  // the whole request.
  info.Flavor = FindFlavor(app->flavor).value_or(hub::FlavorInfo{});
  info.Envs = std::move(envs.value);
  ReplyJson(res, vorn::json::Encode(info));
}

void List(const HubCall& call) {
  Reply& res = call.res;
  vorn::Result<std::vector<App>> apps = call.ctx.store->AppsOf(call.uid);
  if (StoreFailed(res, apps)) return;
  // Starts as an array because a default json value is null: an account without apps gets [].
  nlohmann::json out = nlohmann::json::array();
  for (const App& app : apps.value) out.push_back(app.name);
  ReplyJson(res, out);
}

// Like List for the caller's own apps, but with details. Each app costs one more read for its
// access list, and a failure on any of them drops the whole answer.
void ListSelf(const HubCall& call) {
  Store& store = *call.ctx.store;
  Reply& res = call.res;
  vorn::Result<std::vector<App>> apps = store.AppsOf(call.uid);
  if (StoreFailed(res, apps)) return;
  std::vector<hub::VornInfoDigest> out;
  for (const App& app : apps.value) {
    vorn::Result<std::vector<uint32_t>> acl = store.Acl(app.name);
    if (StoreFailed(res, acl)) return;
    out.push_back({app.name, app.owner, static_cast<uint8_t>(app.acl_mode),
                   std::move(acl.value), app.create_time, app.desc});
  }
  ReplyJson(res, vorn::json::Encode(out));
}

// Lists the apps of the account named by `uid`, which need not be the caller. It gives the size of
// each access list, where ListSelf gives the list itself.
void Query(const HubCall& call) {
  const Request& req = call.req;
  Reply& res = call.res;
  const uint32_t uid = call.uid;
  Store& store = *call.ctx.store;
  int64_t owner = 0;
  if (!ParseInt(req.get_param_value("uid"), &owner)) {
    ReplyError(res, 400, "invalid args");
    return;
  }
  vorn::Result<std::vector<App>> apps = store.AppsOf(owner);
  if (StoreFailed(res, apps)) return;
  std::vector<hub::VornBrief> out;
  for (const App& app : apps.value) {
    // Mode 2 apps are shown to their owner alone. When account 7 asks about account 9, those in
    // mode 2 are left out; when 9 asks about itself, they are there.
    if (app.owner != uid && app.acl_mode == 2) continue;
    vorn::Result<std::vector<uint32_t>> acl = store.Acl(app.name);
    if (StoreFailed(res, acl)) return;
    vorn::Result<int64_t> count = store.InstanceCount(app.name);
    if (StoreFailed(res, count)) return;
    out.push_back({app.name, app.owner, static_cast<uint8_t>(app.acl_mode),
                   static_cast<uint32_t>(acl.value.size()), app.create_time,
                   static_cast<int32_t>(count.value)});
  }
  ReplyJson(res, vorn::json::Encode(out));
}

void ChangeEnv(const HubCall& call) {
  const auto& [ctx, instances, req, res, uid, app] = call;
  Store& store = *ctx.store;
  const std::string op = req.get_param_value("op");
  const std::string key = req.get_param_value("key");
  // Deleting stays open to any key, so that a variable stored before these
  // checks can still be removed.
  if (key.empty() || (op != "set" && op != "del") ||
      (op == "set" && !SettableEnvKey(key))) {
    ReplyError(res, 400, "invalid arguments");
    return;
  }
  // Only "set" and "del" get this far, so whatever is not a set is a delete.
  vorn::Error err =
      op == "set" ? store.SetEnv(app->name, key, req.get_param_value("value"))
                  : store.DeleteEnv(app->name, key);
  if (err) {
    ReplyStoreError(res, err);
    return;
  }
  ReplyOk(res);
}

// Sets one integer setting of the application from form value `param`
// within [lo, hi].
void ChangeInt(const HubCall& call, const char* param, AppNumber field,
               int64_t lo, int64_t hi) {
  const auto& [ctx, instances, req, res, uid, app] = call;
  Store& store = *ctx.store;
  int64_t v = 0;
  // Both ends are allowed: with lo 0 and hi 2, the values 0 and 2 pass and 3 gets a 400.
  if (!ParseInt(req.get_param_value(param), &v) || v < lo || v > hi) {
    ReplyError(res, 400, "invalid args");
    return;
  }
  // The same admin rule as in Register, applied when the mode of an existing app changes.
  if (field == AppNumber::kAclMode && v == 0) {
    vorn::Result<bool> admin = IsAdmin(store, uid);
    if (StoreFailed(res, admin)) return;
    if (!admin.value) {
      ReplyError(res, 403, "user not permitted");
      return;
    }
  }
  if (vorn::Error err = store.SetAppNumber(app->name, field, v)) {
    ReplyStoreError(res, err);
    return;
  }
  ReplyOk(res);
}

void ChangeDesc(const HubCall& call, bool of_version) {
  const auto& [ctx, instances, req, res, uid, app] = call;
  Store& store = *ctx.store;
  const std::string desc = req.get_param_value("desc");
  if (desc.size() > kMaxDesc) {
    ReplyError(res, 400, "vorn desc too long");
    return;
  }
  vorn::Error err;
  if (of_version) {
    int64_t v = 0;
    if (!ParseInt(req.matches[2].str(), &v)) {
      ReplyError(res, 400, "invalid args");
      return;
    }
    // The version just has to exist; its state does not matter, so a failed build can be described
    // too. SwitchVersion is stricter.
    vorn::Result<std::optional<int64_t>> state =
        VersionState(store, app->name, v);
    if (StoreFailed(res, state)) return;
    if (!state.value) {
      ReplyError(res, 400, "invalid args");
      return;
    }
    err = store.SetVersionDesc(app->name, v, desc);
  } else {
    err = store.SetAppText(app->name, AppText::kDesc, desc);
  }
  if (err) {
    LogStoreError(err);
    ReplyError(res, 500, "server fatal: db error");
    return;
  }
  ReplyOk(res);
}

// Stores one text setting from form value `param`. ChangeApp picks the pair of parameter and
// field.
void ChangeText(const HubCall& call, const char* param, AppText field) {
  const auto& [ctx, instances, req, res, uid, app] = call;
  Store& store = *ctx.store;
  if (vorn::Error err =
          store.SetAppText(app->name, field, req.get_param_value(param))) {
    ReplyStoreError(res, err);
    return;
  }
  ReplyOk(res);
}

// Kept apart from ChangeText because the name must be a known flavor: Info looks the stored name
// up again and would show an empty record for an unknown one.
void SwitchFlavor(const HubCall& call) {
  const auto& [ctx, instances, req, res, uid, app] = call;
  Store& store = *ctx.store;
  const std::string flavor = req.get_param_value("flavor");
  if (!FindFlavor(flavor)) {
    ReplyError(res, 400, "invalid flavour");
    return;
  }
  if (vorn::Error err = store.SetAppText(app->name, AppText::kFlavor, flavor)) {
    ReplyStoreError(res, err);
    return;
  }
  ReplyOk(res);
}

// POST /vorns/<name> carries one of several changes, told apart by the
// parameter it names.
void ChangeApp(const HubCall& call) {
  const Request& req = call.req;
  // The first parameter found decides and the rest are ignored: a request with both version and
  // flavor switches the version and leaves the flavor alone.
  if (req.has_param("version")) {
    WithCallerApp(call, "vapp not found", SwitchVersion);
  } else if (req.has_param("flavor")) {
    WithCallerApp(call, "vapp not found", SwitchFlavor);
  } else if (req.has_param("resource_entry")) {
    // WithCallerApp takes a handler of the call alone, so the lambda supplies the parameter name
    // and the field.
    WithCallerApp(call, "vapp not found", [](const HubCall& c) {
      ChangeText(c, "resource_entry", AppText::kResourceEntry);
    });
  } else if (req.has_param("base_image")) {
    WithCallerApp(call, "vapp not found", [](const HubCall& c) {
      ChangeText(c, "base_image", AppText::kBaseImage);
    });
  } else {
    ReplyError(call.res, 400, "invalid args");
  }
}

}  // namespace vorn::local
