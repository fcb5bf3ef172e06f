// The log service: run logs of an application for a window of minutes
// (GET <base>/v1/log?type=app&fop=<name>&from=<t>&to=<t>), the recent run
// log (<base>/v1/realtimelog), and build-log downloads from the addresses
// that the hub hands out (<base>/buildlog/<id>, no credentials: the id is
// the capability).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "local/net/server.h"
#include "local/state/context.h"

namespace vorn::local {

void AddLogRoutes(Server& server, Context& ctx);

/// Seconds since the Unix epoch of a window time: the minute as 12 digits
/// (year, month, day, hour, minute) in the zone of the suffix, a sign
/// letter ("P" plus, "S" minus) and four digits of UTC offset
/// ("201410261411P0800"). nullopt for any other text.
std::optional<int64_t> ParseLogTime(std::string_view text);

}  // namespace vorn::local
