/*
 * Fetches an application's versions from the hub and writes them as text records, and does the
 * same for removal outcomes. ListVersions checks the reply before writing, then passes each image
 * to printImgInfo, which formats its time with FmtImageCreateAt. Descriptions and hub messages go
 * through VisibleText and names through ShownName before they are written.
 */
#include "commands/version_listing.h"

#include <cstdio>
#include <ctime>
#include <optional>

#include "base/local_time.h"
#include "base/shown_text.h"
#include "commands/errdef.h"
#include "commands/utils.h"

namespace vorn::commands {

namespace {
constexpr int64_t kNanosPerSecond = 1'000'000'000;
}  // namespace

std::string FmtImageCreateAt(int64_t unix_nanos, const vorn::TimeZone& zone) {
  int64_t secs = unix_nanos / kNanosPerSecond;
  int64_t frac = unix_nanos % kNanosPerSecond;
  // Division truncates toward zero, so -1500000000 gives secs -1 and frac -500000000. Borrowing
  // one second makes them -2 and 500000000, which is 23:59:58.5 on the day before the epoch.
  if (frac < 0) frac += kNanosPerSecond, --secs;
  const std::optional<vorn::LocalTime> at =
      zone.At(static_cast<std::time_t>(secs));
  // When the zone gives no local time for the value, the plain nanosecond count is shown rather
  // than failing the listing.
  if (!at) return std::to_string(unix_nanos);
  const std::tm& local = at->tm;
  return vorn::CalendarStamp(local, ' ', frac) + " " + vorn::ZoneText(*at);
}

void printImgInfo(std::ostream& out, const hub::ImageInfo& info,
                  const vorn::TimeZone& zone) {
  out << "version: " << info.Version << "\n"
      << "state: " << info.State.String() << "\n"
      << "description: " << vorn::VisibleText(info.Desc) << "\n"
      << "createAt: " << FmtImageCreateAt(info.CreateAt, zone) << "\n"
      << "\n";
}

vorn::Error ListVersions(const hub::Client& hub, log::xlog::Logger& xl,
                         const std::string& name, int64_t version,
                         std::ostream& out, const vorn::TimeZone& zone) {
  vorn::Result<std::vector<hub::ImageInfo>> images =
      hub.ImageInfo(&xl, name, version);
  if (!images.ok()) {
    return HubError(xl,
                    "Failed to fetch version for the app: '" +
                        vorn::ShownName(name) + "', ",
                    images.err, VornCMD::kVersion);
  }
  // An empty list counts as success, so a caller going through several names carries on.
  if (images.value.empty()) {
    out << "No version found for vorn app '" << vorn::ShownName(name)
        << "', run `vornadm build <app>` to create a new version.\n";
    return vorn::Error();
  }
  out << "*********" << vorn::ShownName(name) << "*********\n";
  for (auto it = images.value.rbegin(); it != images.value.rend(); ++it) {
    printImgInfo(out, *it, zone);
  }
  return vorn::Error();
}

void PrintRemovals(std::ostream& out,
                   const std::vector<hub::RmVersionRet>& removed) {
  for (const hub::RmVersionRet& r : removed) {
    // Translation runs on the hub's original message; VisibleText is applied to the result.
    out << "Remove version " << r.Version << ": "
        << vorn::VisibleText(readableErrorMsg(r.Message, VornCMD::kVersion))
        << "\n";
  }
}

}  // namespace vorn::commands
