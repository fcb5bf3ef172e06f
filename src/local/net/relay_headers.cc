/*
 * Inspects and rewrites relayed headers, working on its arguments alone and keeping no state
 * between calls. RawHeadIsClean needs the bytes as received, while the other checks take header
 * names and values already split. Tokens turns comma-separated values into a list, on which
 * FramingFault and AsksForWebSocket base their decisions. The cookie functions share Trim and
 * CookieName, so they agree on where a cookie's name ends.
 */
#include "local/net/relay_headers.h"

#include <strings.h>

namespace vorn::local {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  return SameHeaderName(a, b);
}

// Strips blanks and tabs, not line ends. The result views the caller's text and must not outlive
// it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// Reads "_" as "-" in `name` alone, so `own` has to be spelled with "-". For example, "x_real_ip"
// matches "X-Real-IP".
bool SameOwnName(std::string_view name, std::string_view own) {
  if (name.size() != own.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i] == '_' ? '-' : name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    char o = own[i];
    if (o >= 'A' && o <= 'Z') o = static_cast<char>(o - 'A' + 'a');
    if (c != o) return false;
  }
  return true;
}

bool IsHopByHop(std::string_view name) {
  static const char* const kNames[] = {
      "Connection", "Keep-Alive",        "TE",     "Trailer",
      "Upgrade",    "Transfer-Encoding", "Expect", "Proxy-Connection",
  };
  for (const char* n : kNames) {
    if (SameName(name, n)) return true;
  }
  // Catches the rest of the family, such as Proxy-Authorization. The size check comes first
  // because a string_view need not end in NUL, and strncasecmp could read past a shorter name.
  return name.size() >= 6 && strncasecmp(name.data(), "Proxy-", 6) == 0;
}

std::vector<std::string> Tokens(const std::vector<Header>& headers,
                                std::string_view name) {
  std::vector<std::string> out;
  for (const Header& h : headers) {
    if (!SameName(h.name, name)) continue;
    std::string token;
    // The added comma ends the last token, so no separate flush is needed after the loop. Empty
    // elements vanish: "gzip,,chunked" gives two tokens. Repeated headers add theirs in the order
    // of the lines.
    for (char c : h.value + ",") {
      if (c == ',') {
        if (!token.empty()) out.push_back(token);
        token.clear();
      } else if (c != ' ' && c != '\t') {
        token += c;
      }
    }
  }
  return out;
}

bool Listed(std::string_view name, const std::vector<std::string>& tokens) {
  for (const std::string& t : tokens) {
    if (SameName(name, t)) return true;
  }
  return false;
}

// Compares with SameOwnName, not SameName, so that "X_Forwarded_For" is caught as well. Names
// added here must be written with "-".
bool IsOwnHeader(std::string_view name) {
  static const char* const kNames[] = {
      "X-Vorn-Account",    "X-Forwarded-For",    "X-Forwarded-Host",
      "X-Forwarded-Proto", "X-Forwarded-Prefix", "Forwarded",
      "X-Real-IP",
  };
  for (const char* n : kNames) {
    if (SameOwnName(name, n)) return true;
  }
  return false;
}

// The faults of a head that Beast's parser lets through, found in its raw
// bytes: a folded line (Beast unfolds it), and NUL or a CR that does not
// end a line.
bool RawHeadIsClean(std::string_view head) {
  for (size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '\0') return false;
    // A CR as the very last byte counts as stray too, so the head must be passed with its line
    // ends whole.
    if (c == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n')) {
      return false;
    }
    // A line that begins with a blank or tab continues the one before it. The bounds check lets a
    // head end in LF.
    if (c == '\n' && i + 1 < head.size() &&
        (head[i + 1] == ' ' || head[i + 1] == '\t')) {
      return false;
    }
  }
  return true;
}

// What is wrong with a head's framing headers beyond what the parser
// checks: 0 when nothing, else the status a request is refused with.
int FramingFault(const std::vector<Header>& headers, bool request) {
  size_t lengths = 0;
  size_t codings = 0;
  for (const Header& h : headers) {
    // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
    // stop before it.
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) !=
            std::string::npos ||
        h.name.find_first_of(std::string_view("\r\n\0", 3)) !=
            std::string::npos) {
      return 400;
    }
    if (SameName(h.name, "Content-Length")) {
      ++lengths;
      // A list is refused even when its numbers agree, as in "5, 5"; the same goes for repeated
      // Content-Length lines below.
      if (h.value.find(',') != std::string::npos) return 400;
    }
    if (SameName(h.name, "Transfer-Encoding")) ++codings;
  }
  if (lengths > 1) return 400;
  if (codings == 0) return 0;
  // A length and a coding together give two answers to where the body ends, and two servers in a
  // row could each pick a different one.
  if (lengths > 0) return 400;
  const std::vector<std::string> tokens = Tokens(headers, "Transfer-Encoding");
  // Both counts matter: two header lines fail here even if one of them is empty, and so does a
  // single "gzip, chunked".
  if (codings == 1 && tokens.size() == 1 && SameName(tokens[0], "chunked")) {
    return 0;
  }
  // 501 answers a request only, so for a response any fault is reported as 400.
  if (!request) return 400;
  static const char* const kKnown[] = {"chunked", "gzip",     "x-gzip",
                                       "deflate", "compress", "identity"};
  // One unknown coding decides for 501: "br, chunked" gives 501, while "gzip, chunked" gives 400,
  // as does a header without tokens.
  for (const std::string& t : tokens) {
    bool known = false;
    for (const char* k : kKnown) known = known || SameName(t, k);
    if (!known) return 501;
  }
  return 400;
}

std::string CookieName(std::string_view pair) {
  // Cuts at ";" before looking for "=", or a Set-Cookie value like "sid; Path=/" would take the
  // "=" of its attribute. Without any "=", the whole trimmed text is the name.
  const size_t semi = pair.find(';');
  if (semi != std::string_view::npos) pair = pair.substr(0, semi);
  return std::string(Trim(pair.substr(0, pair.find('='))));
}

std::string CookieValue(const std::vector<Header>& headers,
                        std::string_view name) {
  for (const Header& h : headers) {
    if (!SameName(h.name, "Cookie")) continue;
    std::string_view value = h.value;
    while (!value.empty()) {
      const size_t semi = value.find(';');
      const std::string_view pair = Trim(value.substr(0, semi));
      value = semi == std::string_view::npos ? std::string_view()
                                             : value.substr(semi + 1);
      const size_t eq = pair.find('=');
      // Cookie names are compared with their case, unlike header names. The value starts after the
      // first "=", so "t=a=b" gives "a=b" for "t".
      if (eq != std::string_view::npos && CookieName(pair) == name) {
        return std::string(Trim(pair.substr(eq + 1)));
      }
    }
  }
  return {};
}

// Drops every cookie of that name, not just the first, and joins the rest with "; ": "a=1;b=2;
// a=3" without "a" becomes "b=2".
std::string WithoutCookie(std::string_view value, std::string_view name) {
  std::string out;
  while (!value.empty()) {
    const size_t semi = value.find(';');
    const std::string_view pair = Trim(value.substr(0, semi));
    value = semi == std::string_view::npos ? std::string_view()
                                           : value.substr(semi + 1);
    if (pair.empty() || CookieName(pair) == name) continue;
    if (!out.empty()) out += "; ";
    out += pair;
  }
  return out;
}

// A Set-Cookie value scoped to the app: every app shares the one origin,
// so a cookie for "/" (or with no Path, which a browser takes from the
// request's path) would reach the others.
std::string CookieAtApp(const std::string& value, const std::string& app) {
  const std::string path = "/" + app + "/";
  // Starts at the first ";", so a cookie that is itself named Path isn't mistaken for the
  // attribute.
  size_t pos = value.find(';');
  while (pos != std::string::npos) {
    const size_t start = pos + 1;
    const size_t end = value.find(';', start);
    const std::string_view attr = Trim(std::string_view(value).substr(
        start, end == std::string::npos ? std::string::npos : end - start));
    const size_t eq = attr.find('=');
    if (SameName(Trim(attr.substr(0, eq)), "Path")) {
      const std::string_view v = eq == std::string_view::npos
                                     ? std::string_view()
                                     : Trim(attr.substr(eq + 1));
      if (!v.empty() && v != "/") return value;
      // Only the attribute is replaced. With app "wiki", "s=1; Path=/; Secure" becomes "s=1;
      // Path=/wiki/; Secure": the head keeps its ";" and the tail begins with the next one.
      std::string out = value.substr(0, start) + " Path=" + path;
      if (end != std::string::npos) out += value.substr(end);
      return out;
    }
    pos = end;
  }
  return value + "; Path=" + path;
}

// Whether a request asks to become a WebSocket: Upgrade names
// "websocket" and Connection "upgrade". Every other upgrade (h2c, say) is
// the router's to refuse, by dropping it.
bool AsksForWebSocket(const std::vector<Header>& headers) {
  bool websocket = false;
  for (const std::string& t : Tokens(headers, "Upgrade")) {
    websocket = websocket || SameName(t, "websocket");
  }
  // Connection is searched by token, so "keep-alive, Upgrade" qualifies.
  return websocket && Listed("Upgrade", Tokens(headers, "Connection"));
}

}  // namespace vorn::local
