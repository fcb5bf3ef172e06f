// What the apps address reads and rewrites in the headers it relays:
// hop-by-hop names, its own names, the faults of a head that Beast's parser
// lets through, the upgrade to a WebSocket, and cookies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "local/net/message.h"

namespace vorn::local {

/// Whether `name` is `own`, one of the router's own header names, with
/// case ignored and "_" read as "-": servers that map headers to
/// variables (CGI, WSGI) merge the two spellings into one.
bool SameOwnName(std::string_view name, std::string_view own);

/// Headers that belong to one connection, not to the message.
bool IsHopByHop(std::string_view name);

/// The comma-separated tokens of the values of every header `name`,
/// blanks trimmed.
std::vector<std::string> Tokens(const std::vector<Header>& headers,
                                std::string_view name);

/// Whether `name` is one of `tokens` (case ignored).
bool Listed(std::string_view name, const std::vector<std::string>& tokens);

/// The headers the router sets itself (X-Vorn-Account, X-Forwarded-*,
/// Forwarded, X-Real-IP): whatever a client sent of them is dropped.
bool IsOwnHeader(std::string_view name);

/// Whether the raw bytes of a head are free of what Beast's parser lets
/// through: a folded line (it unfolds it), NUL, a CR that does not end a
/// line.
bool RawHeadIsClean(std::string_view head);

/// What is wrong with a head's framing beyond what the parser checks: 0
/// when nothing, else the status a request is refused with (400; 501 for
/// an unknown transfer coding). More than one Content-Length or a list, a
/// Transfer-Encoding other than "chunked" alone, one beside a
/// Content-Length, CR, LF or NUL in a field.
int FramingFault(const std::vector<Header>& headers, bool request);

/// Whether a request asks to become a WebSocket: Upgrade names
/// "websocket" and Connection "upgrade".
bool AsksForWebSocket(const std::vector<Header>& headers);

/// The name of a cookie pair ("n=v") or of a Set-Cookie value.
std::string CookieName(std::string_view pair);

/// The value of the first cookie `name` in the Cookie headers; "" when
/// there is none.
std::string CookieValue(const std::vector<Header>& headers,
                        std::string_view name);

/// A Cookie header's value without the cookie `name`; "" when nothing is
/// left.
std::string WithoutCookie(std::string_view value, std::string_view name);

/// A Set-Cookie value scoped to `app`: with Path=/<app>/ where it had no
/// Path or Path=/.
std::string CookieAtApp(const std::string& value, const std::string& app);

}  // namespace vorn::local
