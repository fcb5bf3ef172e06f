/*
 * Supplies the deployment values compiled into the tool. The addresses are first checked at
 * compile time, so a bad configuration stops the build; at run time, four getters let the given
 * environment override the built-in value, while the others return it unchanged.
 */
#include "settings/settings.h"

#include "settings/url_rules.h"
#include "settings_values.h"

// `setting` is used only with # and ##, so it is not macro-expanded first: ACC_HOST tests
// VORNADM_SETTING_ACC_HOST and puts "VORNADM_ACC_HOST" into the message. The value must be usable
// in a constant expression.
#define VORNADM_CHECK_SECURE(setting)                                      \
  static_assert(                                                           \
      !vorn::settings::IsPlainHttpToRemoteHost(VORNADM_SETTING_##setting), \
      "VORNADM_" #setting                                                  \
      " names plain http for a host that is not loopback; "                \
      "configure an https address")

// Every built-in address the tool sends to, downloads from or shows.
VORNADM_CHECK_SECURE(ACC_HOST);
VORNADM_CHECK_SECURE(HUB_HOST);
VORNADM_CHECK_SECURE(LOG_HOST);
VORNADM_CHECK_SECURE(UP_HOST);
VORNADM_CHECK_SECURE(WEB_CONSOLE);
VORNADM_CHECK_SECURE(HOSTING_SITE);
VORNADM_CHECK_SECURE(MANPAGE_REFERENCE);

#undef VORNADM_CHECK_SECURE

namespace vorn::settings {
namespace {

// Unset and empty count the same, so a variable can replace a built-in value but cannot blank it.
std::string FromEnvOr(const vorn::Environ& environ, const char* name,
                      const char* built_in) {
  std::string v = environ.GetOrEmpty(name);
  return !v.empty() ? v : std::string(built_in);
}

}  // namespace

std::string ClientId(const vorn::Environ& environ) {
  return FromEnvOr(environ, "VORNADM_CLIENT_ID", VORNADM_SETTING_CLIENT_ID);
}
std::string ClientSecret(const vorn::Environ& environ) {
  return FromEnvOr(environ, "VORNADM_CLIENT_SECRET",
                   VORNADM_SETTING_CLIENT_SECRET);
}
std::string HostingSite(const vorn::Environ& environ) {
  return FromEnvOr(environ, "VORNADM_HOSTING_SITE",
                   VORNADM_SETTING_HOSTING_SITE);
}
std::string UpHost(const vorn::Environ& environ) {
  return FromEnvOr(environ, "VORNADM_UP_HOST", VORNADM_SETTING_UP_HOST);
}

std::string ProductionAccHost() { return VORNADM_SETTING_ACC_HOST; }
std::string ProductionHubHost() { return VORNADM_SETTING_HUB_HOST; }
std::string ProductionLogHost() { return VORNADM_SETTING_LOG_HOST; }
// Takes no environment, so VORNADM_UP_HOST changes UpHost() but not this address.
std::string ProductionUpHost() { return VORNADM_SETTING_UP_HOST; }

std::string WebConsole() { return VORNADM_SETTING_WEB_CONSOLE; }
std::string ManPageReference() { return VORNADM_SETTING_MANPAGE_REFERENCE; }

}  // namespace vorn::settings
