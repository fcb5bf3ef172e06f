// URL parts and the escapings the services expect.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/error.h"

namespace vorn::http {

/// A form: keys with lists of values. std::map keeps keys in ascending byte
/// order, which is the order of the encoding.
using Form = std::map<std::string, std::vector<std::string>>;

/// Escapes a query key or value: letters, digits and "-", "_", ".", "~" stay,
/// a blank becomes "+", every other byte "%XX" (upper-case hex).
std::string QueryEscape(std::string_view s);
/// Escapes one path segment: as QueryEscape, but a blank becomes "%20".
std::string PathEscape(std::string_view s);
/// Resolves "%XX" escapes; with `plus_is_blank` a "+" becomes a blank.
vorn::Result<std::string> Unescape(std::string_view s, bool plus_is_blank);

/// "k1=v1&k1=v2&k2=v3": keys in ascending byte order, each key's values in
/// list order, keys and values query-escaped. An empty form gives "".
std::string EncodeForm(const Form& form);

struct Url {
  std::string scheme;     // "http", lower case
  std::string host;       // without port; IPv6 without brackets
  int port = 0;           // 0 when the URL names none
  std::string raw_path;   // as written, "/" when empty
  std::string path;       // raw_path with escapes resolved
  std::string raw_query;  // after "?", without the "#fragment"

  /// host, or host:port when a port was named.
  std::string HostPort() const;
};

/// Parses an absolute http or https URL; anything else is an error.
vorn::Result<Url> ParseUrl(std::string_view url);

/// Resolves a redirect target against the URL it came from.
vorn::Result<std::string> ResolveReference(std::string_view base,
                                           std::string_view ref);

}  // namespace vorn::http
