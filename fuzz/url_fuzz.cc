// Addresses from outside: a base URL from a hosts file and a redirect's
// Location resolved against it, and the escapings of texts that go into
// paths, queries and forms, which must give back the text they escaped.
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::fuzz::Input in(data, size);
  const std::string_view base = in.Field();
  const std::string_view location = in.Rest();

  vorn::Result<vorn::http::Url> url = vorn::http::ParseUrl(base);
  if (url.ok()) {
    vorn::fuzz::Require(!url.value.host.empty() && url.value.port >= 0 &&
                            url.value.port <= 65535,
                        "a parsed URL has a host and a port in range");
    (void)url.value.HostPort();
  }
  vorn::Result<std::string> next = vorn::http::ResolveReference(base, location);
  if (next.ok()) (void)vorn::http::ParseUrl(next.value);

  vorn::Result<std::string> query = vorn::http::Unescape(
      vorn::http::QueryEscape(location), /*plus_is_blank=*/true);
  vorn::fuzz::Require(query.ok() && query.value == location,
                      "a query-escaped text unescapes to itself");
  vorn::Result<std::string> path = vorn::http::Unescape(
      vorn::http::PathEscape(location), /*plus_is_blank=*/false);
  vorn::fuzz::Require(path.ok() && path.value == location,
                      "a path-escaped text unescapes to itself");
  (void)vorn::http::Unescape(location, true);

  vorn::http::Form form;
  form[std::string(base)].emplace_back(location);
  form["k"].emplace_back(base);
  (void)vorn::http::EncodeForm(form);
  return 0;
}
