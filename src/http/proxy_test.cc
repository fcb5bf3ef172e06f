// Which proxy a request goes through, and how a URL's password is kept out
// of what the tool writes.
#include "http/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace vorn::http {
namespace {

TEST(ProxyTest, NoProxyForms) {
  struct Case {
    const char* list;
    const char* host;
    bool named;
  };
  const Case cases[] = {
      {"*", "hub.example", true},
      {"example.org", "example.org", true},
      {"example.org", "api.example.org", true},
      {"example.org", "badexample.org", false},
      {".example.org", "example.org", true},
      {".example.org", "api.example.org", true},
      {"*.example.org", "api.example.org", true},
      {"*.example.org", "example.org", true},
      {"*.example.org", "api.example.com", false},
      {"EXAMPLE.org", "Api.Example.ORG", true},
      {"a.test, b.test ,c.test", "b.test", true},
      {"a.test b.test", "b.test", true},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.4", false},
      {"[::1]", "::1", true},
      {"::1", "::1", true},
      {"[fd00::5]", "fd00:0:0::5", true},
      {"[fd00::5]:8080", "fd00::5", true},
      {"example.org:443", "example.org", true},
      {"", "example.org", false},
      {",", "example.org", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.host);
    EXPECT_EQ(NoProxyNames(c.list, c.host), c.named);
  }
}

TEST(ProxyTest, ChoiceFromTheRunsVariables) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    const char* scheme;
    const char* host;
    std::optional<ProxyChoice> want;
  };
  const Case cases[] = {
      {"http takes http_proxy",
       {{"http_proxy", "http://p:1"}},
       "http",
       "hub.example",
       ProxyChoice{"http://p:1", "http_proxy"}},
      {"http never reads HTTP_PROXY",
       {{"HTTP_PROXY", "http://p:1"}},
       "http",
       "hub.example",
       std::nullopt},
      {"https takes https_proxy before HTTPS_PROXY",
       {{"https_proxy", "http://low:1"}, {"HTTPS_PROXY", "http://up:1"}},
       "https",
       "hub.example",
       ProxyChoice{"http://low:1", "https_proxy"}},
      {"https takes HTTPS_PROXY",
       {{"HTTPS_PROXY", "http://up:1"}},
       "https",
       "hub.example",
       ProxyChoice{"http://up:1", "HTTPS_PROXY"}},
      {"https does not take http_proxy",
       {{"http_proxy", "http://p:1"}},
       "https",
       "hub.example",
       std::nullopt},
      {"all_proxy when the scheme has none",
       {{"all_proxy", "socks5://s:1"}, {"ALL_PROXY", "http://u:1"}},
       "https",
       "hub.example",
       ProxyChoice{"socks5://s:1", "all_proxy"}},
      {"ALL_PROXY last",
       {{"ALL_PROXY", "http://u:1"}},
       "http",
       "hub.example",
       ProxyChoice{"http://u:1", "ALL_PROXY"}},
      {"an empty value counts as unset",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "http://up:1"}},
       "https",
       "hub.example",
       ProxyChoice{"http://up:1", "HTTPS_PROXY"}},
      {"no_proxy names the host",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "*.example"}},
       "https",
       "hub.example",
       std::nullopt},
      {"no_proxy wins over NO_PROXY",
       {{"https_proxy", "http://p:1"},
        {"no_proxy", "other.test"},
        {"NO_PROXY", "hub.example"}},
       "https",
       "hub.example",
       ProxyChoice{"http://p:1", "https_proxy"}},
      {"NO_PROXY alone",
       {{"https_proxy", "http://p:1"}, {"NO_PROXY", "[fd00::1]"}},
       "https",
       "fd00::1",
       std::nullopt},
      {"127.0.0.1 is direct",
       {{"http_proxy", "http://p:1"}},
       "http",
       "127.0.0.1",
       std::nullopt},
      {"all of 127.0.0.0/8 is direct",
       {{"http_proxy", "http://p:1"}},
       "http",
       "127.8.9.10",
       std::nullopt},
      {"localhost is direct",
       {{"https_proxy", "http://p:1"}},
       "https",
       "LocalHost",
       std::nullopt},
      {"::1 is direct",
       {{"all_proxy", "http://p:1"}},
       "http",
       "::1",
       std::nullopt},
      {"128.0.0.1 is not loopback",
       {{"http_proxy", "http://p:1"}},
       "http",
       "128.0.0.1",
       ProxyChoice{"http://p:1", "http_proxy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ProxyChoice> got =
        ChooseProxy(vorn::Environ::Of(c.vars), c.scheme, c.host);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(ProxyTest, PasswordsOfUrlsAreMasked) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"http://u:secret@proxy:3128", "http://u:***@proxy:3128"},
      {"the proxy http://u:p#ss@proxy:1 (from https_proxy)",
       "the proxy http://u:***@proxy:1 (from https_proxy)"},
      {"http://u:p@ss@proxy:1/x", "http://u:***@proxy:1/x"},
      {"GET \"https://a:b@h/p\": failed", "GET \"https://a:***@h/p\": failed"},
      {"http://user@host/ keeps a bare user",
       "http://user@host/ keeps a bare user"},
      {"two: http://a:1@x and https://b:2@y",
       "two: http://a:***@x and https://b:***@y"},
      {"no URL at all", "no URL at all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MaskUserinfo(c.text), c.want);
  }
}

}  // namespace
}  // namespace vorn::http
