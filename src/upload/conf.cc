/*
 * Builds the upload client's user-agent text and installs it in rpc::v1 during static
 * initialisation, with an empty user. SetUser checks the name before formatting and storing it.
 */
#include "upload/conf.h"

#include "base/platform.h"
#include "rpc/rpc_v1.h"
#include "settings/settings.h"

namespace vorn::upload {
namespace {

#define VORNADM_STR2(x) #x
// The extra step expands the argument before quoting: __GNUC__ becomes "12" for GCC 12, where
// VORNADM_STR2 alone would give "__GNUC__".
#define VORNADM_STR(x) VORNADM_STR2(x)

#if defined(__clang__)
// Clang defines __GNUC__ as well, so it has to be tested first.
constexpr char kRuntime[] =
    "clang-" VORNADM_STR(__clang_major__) "." VORNADM_STR(
        __clang_minor__) "." VORNADM_STR(__clang_patchlevel__);
#elif defined(__GNUC__)
constexpr char kRuntime[] = "gcc-" VORNADM_STR(__GNUC__) "." VORNADM_STR(
    __GNUC_MINOR__) "." VORNADM_STR(__GNUC_PATCHLEVEL__);
#else
constexpr char kRuntime[] = "unknown";
#endif

// An empty name passes, since the loop finds nothing to reject.
bool ValidUser(std::string_view user) {
  for (char c : user) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The user slot starts empty; nothing in the tool calls SetUser again. Done
// when this unit is linked in, which every program that uploads does.
[[maybe_unused]] const bool kUserAgentSet = SetUser("").ok();

}  // namespace

std::string UP_HOST() { return settings::ProductionUpHost(); }

// Does not check `user`; an empty one leaves "; )" before the compiler name.
std::string formatUserAgent(std::string_view user) {
  std::string ua = kProductToken;
  ua += '/';
  ua += kVersion;
  ua += " (";
  ua += vorn::kOsName;
  ua += "; ";
  ua += vorn::kArchName;
  ua += "; ";
  ua += user;
  ua += ") ";
  ua += kRuntime;
  return ua;
}

vorn::Error SetUser(std::string_view user) {
  if (!ValidUser(user)) return vorn::Error::Msg("invalid user format");
  rpc::v1::UserAgent() = formatUserAgent(user);
  return vorn::Error();
}

}  // namespace vorn::upload
