// The rule that every built-in service address follows: plain http only to
// this machine. Checked at compile time (settings.cc), so that a build
// configured with an http address of a remote host fails instead of
// sending credentials and sources in the clear.
#pragma once

#include <string_view>

#include "base/ascii.h"

namespace vorn::settings {

/// True when `url` names the scheme http (any letter case) and a host other
/// than a loopback one: "localhost", an IPv4 address 127.x.x.x or "[::1]".
/// False for every other scheme and for text that is no http URL.
constexpr bool IsPlainHttpToRemoteHost(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!vorn::AsciiEqualFold(url.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  std::string_view rest = url.substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (vorn::AsciiEqualFold(host, "localhost") || host == "[::1]") return false;
  // 127.0.0.0/8: "127." followed by digits and dots only.
  if (host.substr(0, 4) == "127." && host.size() > 4) {
    for (char c : host.substr(4)) {
      if (!(c == '.' || (c >= '0' && c <= '9'))) return true;
    }
    return false;
  }
  return true;
}

}  // namespace vorn::settings
