// Which proxy, if any, a request goes through: chosen by the tool from the
// run's variables, so that libcurl is always told explicitly and reads no
// variable of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/environ.h"

namespace vorn::http {

/// The proxy a request goes through, and the variable that named it (for
/// messages: a user must be able to tell which setting to fix).
struct ProxyChoice {
  std::string url;       // as the variable gives it
  std::string variable;  // "https_proxy", "ALL_PROXY", ...

  bool operator==(const ProxyChoice&) const = default;
};

/// True for the hosts that are this machine: "localhost", 127.0.0.0/8 and
/// ::1 (with or without brackets), in any letter case.
bool IsLoopbackHost(std::string_view host);

/// True when the no-proxy list `list` (entries separated by commas or
/// blanks) names `host`. An entry "*" names every host; "domain",
/// ".domain" and "*.domain" name the domain and every host below it; an IP
/// literal (IPv6 with or without brackets) names that address. Letter case
/// does not count; a port after an entry is ignored.
bool NoProxyNames(std::string_view list, std::string_view host);

/// The proxy for a request of `scheme` ("http" or "https") to `host` (IPv6
/// without brackets), from `environ`: none for a loopback host or a host
/// that no_proxy (else NO_PROXY) names; else for http `http_proxy` (the
/// upper-case form is not read for http: a CGI program receives a client's
/// "Proxy:" header under that name), for https `https_proxy`, else
/// `HTTPS_PROXY`; else `all_proxy`, else `ALL_PROXY`. An empty value counts
/// as unset.
std::optional<ProxyChoice> ChooseProxy(const vorn::Environ& environ,
                                       std::string_view scheme,
                                       std::string_view host);

/// `text` with the password of every URL in it (`scheme://user:password@`)
/// shown as `***`, so that an error line or a trace line never carries one.
std::string MaskUserinfo(std::string_view text);

}  // namespace vorn::http
