// Builds, pushes and versions: the hub's endpoints that issue upload
// tokens, hand out build-log addresses, announce and complete image pushes,
// list, switch and remove versions. The builder (builder.h) turns an
// uploaded archive into a version's outcome.
#pragma once

#include <httplib.h>

#include <string>

#include "local/service.h"

namespace vorn::local {

void AddHubBuildRoutes(httplib::Server& server, Context& ctx);

/// POST /vorns/<name>?version=N, routed here by the application endpoints.
void SwitchVersion(Context& ctx, const httplib::Request& req,
                   httplib::Response& res, uint32_t uid);

/// The file that holds the source archive stored under upload key `key`.
std::string ArchivePath(const Store& store, const std::string& key);

/// The address from which the build log `log_id` is downloaded, on the
/// log service's port.
std::string BuildLogUrl(const Context& ctx, const std::string& log_id);

/// `line` as a build log holds it: stamped with the services' time, ended
/// by a line break.
std::string BuildLogLine(const Context& ctx, const std::string& line);

/// The hub's upload token for `key`: three ":"-separated parts, the third
/// the URL-safe base64 of {"scope": "<bucket>:<key>", "deadline": ...}.
std::string MakeUploadToken(const std::string& key, int64_t deadline);

}  // namespace vorn::local
