// The hub's application endpoints: register, remove, describe and change
// applications, their environment and access, and access requests.
#pragma once

#include "local/api/hub_common.h"
#include "local/net/server.h"
#include "local/state/context.h"

namespace vorn::local {

/// Most applications one account may own ("exceed vapp quota" beyond).
inline constexpr int64_t kAppQuota = 20;

// The application endpoints, as the hub's route table names them. The
// ones that act on an app run for its owner only (HubCall::app).
void List(const HubCall& call);
void ListSelf(const HubCall& call);
void Query(const HubCall& call);
void AppExists(const HubCall& call);
void Register(const HubCall& call);
void Unregister(const HubCall& call);
void Info(const HubCall& call);
/// POST /vorns/<name>: a change of version, flavor, resource entry or base
/// image, told apart by the parameter it names; loads the app itself.
void ChangeApp(const HubCall& call);
/// apply, or unapply when `revoke`: any account may ask for an app's use.
void Apply(const HubCall& call, bool revoke);
void ChangeEnv(const HubCall& call);
/// Sets one integer setting of the app from form value `param` within
/// [lo, hi].
void ChangeInt(const HubCall& call, const char* param, AppNumber field,
               int64_t lo, int64_t hi);
/// The app's description, or when `of_version` that of the version the
/// route's second segment names.
void ChangeDesc(const HubCall& call, bool of_version);
void ChangeText(const HubCall& call, const char* param, AppText field);
void SwitchFlavor(const HubCall& call);
/// The endpoints that accept and answer nothing.
void ReplyNothing(const HubCall& call);

}  // namespace vorn::local
