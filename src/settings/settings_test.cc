/*
 * Checks the plain-http rule on sample URLs, then the scheme of the addresses this build was
 * configured with.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "settings/url_rules.h"

namespace vorn::settings {
namespace {

TEST(UrlRules, PlainHttpOnlyToThisMachine) {
  struct Case {
    const char* url;
    bool refused;
  };
  const Case cases[] = {
      {"https://up.brenvik.example", false},
      {"HTTPS://up.brenvik.example", false},
      {"http://up.brenvik.example", true},
      {"HTTP://up.brenvik.example/path", true},
      {"http://up.brenvik.example:80", true},
      {"http://localhost:11200", false},
      {"http://LocalHost/x", false},
      {"http://127.0.0.1:9100", false},
      {"http://127.1.2.3", false},
      {"http://[::1]:12500/v1/vorn", false},
      {"http://[::2]:12500", true},
      {"http://127.0.0.1.evil.example", true},
      {"http://localhost.evil.example", true},
      {"http://127.0.0.1@evil.example/", true},
      {"http://evil.example@127.0.0.1/", false},
      {"http://", true},
      {"ftp://up.brenvik.example", false},
      {"up.brenvik.example", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(IsPlainHttpToRemoteHost(c.url), c.refused);
  }
}

TEST(ProductionSettings, EveryServiceAddressIsHttps) {
  for (const std::string& url :
       {ProductionAccHost(), ProductionHubHost(), ProductionLogHost(),
        ProductionUpHost(), WebConsole()}) {
    SCOPED_TRACE(url);
    // rfind from position 0 can match only at the start. This is stricter than the compile-time
    // rule, which also accepts http to a loopback host.
    EXPECT_EQ(url.rfind("https://", 0), 0u);
  }
}

}  // namespace
}  // namespace vorn::settings
