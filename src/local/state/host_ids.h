// The host accounts of apps: when vorn-local runs as root, the instances,
// the build checks and the release files of each app belong to a uid and a
// gid of that app's own, so that one app can neither read nor signal
// another's. The store keeps each app's id; this unit knows the range they
// come from and which ids the machine already uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::local {

/// The ids apps get (each app one number, used as its uid and its gid).
/// Above what the machine's own accounts, Debian's subordinate ids
/// (100000-600100000), systemd's dynamic users (61184-65519) and systemd's
/// container range (524288-1879048191) use, and below 2^31, which some
/// tools read as a signed number.
inline constexpr uint32_t kFirstHostId = 1900000000;
inline constexpr uint32_t kLastHostId = 2147483646;

/// True when the machine's user or group data base knows `id` (getpwuid_r
/// or getgrgid_r find it): such an id is never given to an app.
bool HostIdKnown(uint32_t id);

/// The user name an app's instances see for themselves ("vorn-shop").
std::string HostUserName(std::string_view app);

}  // namespace vorn::local
