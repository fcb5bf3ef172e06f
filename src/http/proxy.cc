#include "http/proxy.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "http/url.h"

namespace vorn::http {
namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
    s.remove_prefix(1);
  }
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
    s.remove_suffix(1);
  }
  return s;
}

std::string_view StripBrackets(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
    return s.substr(1, s.size() - 2);
  }
  return s;
}

// The 16 bytes of an IPv6 address, or an IPv4 address mapped into them;
// nullopt for anything that is not an address.
std::optional<std::string> AddressBytes(std::string_view text) {
  std::string s(StripBrackets(text));
  unsigned char buf[16] = {};
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    return std::string(reinterpret_cast<char*>(buf), sizeof buf);
  }
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::memcpy(mapped + 12, &v4, 4);
    return std::string(reinterpret_cast<char*>(mapped), sizeof mapped);
  }
  return std::nullopt;
}

// An entry without the port a user may have written after it.
std::string_view WithoutPort(std::string_view entry) {
  if (!entry.empty() && entry.front() == '[') {
    size_t close = entry.find(']');
    return close == std::string_view::npos ? entry : entry.substr(0, close + 1);
  }
  // More than one colon: a bare IPv6 address, which has no port.
  size_t colon = entry.find(':');
  if (colon != std::string_view::npos &&
      entry.find(':', colon + 1) == std::string_view::npos) {
    return entry.substr(0, colon);
  }
  return entry;
}

bool EntryNames(std::string_view entry, const std::string& host,
                const std::optional<std::string>& host_address) {
  if (entry == "*") return true;
  entry = WithoutPort(entry);
  if (std::optional<std::string> address = AddressBytes(entry)) {
    return host_address && *host_address == *address;
  }
  if (entry.substr(0, 2) == "*.") {
    entry.remove_prefix(2);
  } else if (!entry.empty() && entry.front() == '.') {
    entry.remove_prefix(1);
  }
  while (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (entry.empty()) return false;
  const std::string domain = AsciiLower(entry);
  if (host == domain) return true;
  return host.size() > domain.size() &&
         host.compare(host.size() - domain.size(), domain.size(), domain) ==
             0 &&
         host[host.size() - domain.size() - 1] == '.';
}

std::optional<ProxyChoice> FirstSet(const vorn::Environ& environ,
                                    std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::string value = std::string(TrimBlanks(environ.GetOrEmpty(name)));
    if (!value.empty()) return ProxyChoice{std::move(value), name};
  }
  return std::nullopt;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  std::string h = AsciiLower(StripBrackets(host));
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost") return true;
  std::optional<std::string> address = AddressBytes(h);
  if (!address) return false;
  static const std::string kV6Loopback("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1", 16);
  if (*address == kV6Loopback) return true;
  // IPv4 (mapped): 127.0.0.0/8.
  return address->compare(
             0, 12, std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12)) == 0 &&
         static_cast<unsigned char>((*address)[12]) == 127;
}

bool NoProxyNames(std::string_view list, std::string_view host) {
  std::string h = AsciiLower(StripBrackets(host));
  while (!h.empty() && h.back() == '.') h.pop_back();
  const std::optional<std::string> address = AddressBytes(h);
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find_first_of(", \t", start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = TrimBlanks(list.substr(start, end - start));
    if (!entry.empty() && EntryNames(entry, h, address)) return true;
    start = end + 1;
  }
  return false;
}

std::optional<ProxyChoice> ChooseProxy(const vorn::Environ& environ,
                                       std::string_view scheme,
                                       std::string_view host) {
  if (IsLoopbackHost(host)) return std::nullopt;
  if (std::optional<ProxyChoice> no_proxy =
          FirstSet(environ, {"no_proxy", "NO_PROXY"})) {
    if (NoProxyNames(no_proxy->url, host)) return std::nullopt;
  }
  const std::string s = AsciiLower(scheme);
  std::optional<ProxyChoice> chosen;
  if (s == "http") {
    chosen = FirstSet(environ, {"http_proxy"});
  } else if (s == "https") {
    chosen = FirstSet(environ, {"https_proxy", "HTTPS_PROXY"});
  }
  if (!chosen) chosen = FirstSet(environ, {"all_proxy", "ALL_PROXY"});
  return chosen;
}

std::string MaskUserinfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    const size_t auth_start = sep + 3;
    // The authority ends at the first character that cannot be in it; a
    // password a user did not escape may hold '/', '#', '?' or '@', so the
    // last '@' before a blank or a quote ends the user information.
    size_t end = auth_start;
    while (end < text.size() &&
           !std::isspace(static_cast<unsigned char>(text[end])) &&
           text[end] != '"' && text[end] != '\'') {
      ++end;
    }
    std::string_view candidate = text.substr(auth_start, end - auth_start);
    size_t at = candidate.rfind('@');
    size_t colon = candidate.find(':');
    if (at == std::string_view::npos || colon == std::string_view::npos ||
        colon > at) {
      out += text.substr(pos, auth_start - pos);
      pos = auth_start;
      continue;
    }
    out += text.substr(pos, auth_start + colon + 1 - pos);
    out += "***";
    pos = auth_start + at;
  }
  out += text.substr(pos);
  return out;
}

}  // namespace vorn::http
