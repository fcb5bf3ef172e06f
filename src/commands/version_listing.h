// Pieces that `vornadm version` and the older `versions`, `chver` and
// `rmversion` share: the listing of an application's versions and the
// report of a removal.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/local_time.h"
#include "hub/vornhub.h"
#include "log/xlog.h"

namespace vorn::commands {

/// A creation time in nanoseconds since the Unix epoch in `zone` as
/// "2006-01-02 15:04:05 -0700 MST", with ".<fraction>" after the seconds
/// when the nanoseconds are not zero: up to nine digits, trailing zeros
/// dropped ("...:05.5 +0000 UTC"). Times before the epoch count back from
/// it, so the fraction is always the part after the earlier whole second.
std::string FmtImageCreateAt(int64_t unix_nanos, const vorn::TimeZone& zone);

/// Writes the five-line record of one version: "version:", "state:",
/// "description:" and "createAt:", each with a blank and its value, then an
/// empty line. The creation time is shown in `zone`.
void printImgInfo(std::ostream& out, const hub::ImageInfo& info,
                  const vorn::TimeZone& zone);

/// Lists the versions of application `name` on `out`: version `version`
/// alone, or every version when it is 0 (any other value goes to the hub
/// as it is). A header line "*********<name>*********" and the records from
/// the last the hub sent to the first; or, when the hub knows none, the
/// "No version found" line. A refused request is the code -2 error "Failed
/// to fetch version for the app: '<name>', " + the translated hub text,
/// with the request id of `xl`; nothing is printed then.
vorn::Error ListVersions(const hub::Client& hub, log::xlog::Logger& xl,
                         const std::string& name, int64_t version,
                         std::ostream& out, const vorn::TimeZone& zone);

/// One line per outcome, in the hub's order: "Remove version <n>: " and
/// the hub's message translated for the version commands.
void PrintRemovals(std::ostream& out,
                   const std::vector<hub::RmVersionRet>& removed);

}  // namespace vorn::commands
