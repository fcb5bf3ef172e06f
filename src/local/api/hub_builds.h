// Builds, pushes and versions: the hub's endpoints that issue upload
// tokens, hand out build-log addresses, announce and complete image pushes,
// list, switch and remove versions. The builder (builder.h) turns an
// uploaded archive into a version's outcome.
#pragma once

#include <string>

#include "local/api/hub_common.h"
#include "local/state/context.h"

namespace vorn::local {

// The build and version endpoints, as the hub's route table names them;
// all but PushDone act on the caller's app (HubCall::app).
void BuildToken(const HubCall& call);
void BuildLog(const HubCall& call);
void ImageInfo(const HubCall& call);
void RmVersion(const HubCall& call);
void Push(const HubCall& call);
void PushDone(const HubCall& call);
/// POST /vorns/<name>?version=N, routed here by the application endpoints.
void SwitchVersion(const HubCall& call);

/// The address from which the build log `log_id` is downloaded, on the
/// log service's port.
std::string BuildLogUrl(const Context& ctx, const std::string& log_id);

/// The hub's upload token for `key`: three ":"-separated parts, the third
/// the URL-safe base64 of {"scope": "<bucket>:<key>", "deadline": ...}.
std::string MakeUploadToken(const std::string& key, int64_t deadline);

}  // namespace vorn::local
