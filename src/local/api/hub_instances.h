// The hub's instance endpoints: resize, the actions start, stop, upgrade
// and state, instance and house queries, and the latest run-log lines. The
// instances themselves are the supervisor's; these endpoints tell it what
// the owner asked for and answer with the rows it keeps true.
#pragma once

#include "local/api/hub_common.h"
#include "local/state/context.h"

namespace vorn::local {

// The instance endpoints, as the hub's route table names them; all but
// Houses act on the caller's app (HubCall::app).
void Resize(const HubCall& call);
void Action(const HubCall& call);
void FindInstances(const HubCall& call);
void InstanceLogs(const HubCall& call);
void Houses(const HubCall& call);

}  // namespace vorn::local
