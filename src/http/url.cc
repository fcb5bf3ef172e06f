/*
 * Escapes and unescapes URL text, encodes forms, parses http and https URLs and resolves
 * references against a base. Parsing and resolving both start in Split, which cuts a string into
 * raw parts without decoding them. ParseUrl then checks scheme, host and port and decodes the
 * path, while ResolveReference picks parts from base and reference and lets Join write the result.
 * No state is kept between calls, and failures come back as error results.
 */
#include "http/url.h"

#include <cctype>
#include <cstdlib>

namespace vorn::http {
namespace {

bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Works byte by byte, so a UTF-8 character becomes one escape per byte: C3 A9 gives %C3%A9. The
// loop variable is unsigned because a negative char would make the shift below a negative index.
std::string Escape(std::string_view s, bool blank_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && blank_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The five parts of a URI reference (RFC 3986, appendix B); the flags tell an
// empty part from an absent one, which resolution needs.
struct Parts {
  std::string scheme, authority, path, query, fragment;
  bool has_scheme = false, has_authority = false, has_query = false,
       has_fragment = false;
};

Parts Split(std::string_view s) {
  Parts p;
  size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    p.has_fragment = true;
    p.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  size_t question = s.find('?');
  if (question != std::string_view::npos) {
    p.has_query = true;
    p.query = std::string(s.substr(question + 1));
    s = s.substr(0, question);
  }
  // A colon ends a scheme only with something before it and no slash among that, so "a/b:c" stays
  // a path.
  size_t colon = s.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      s.substr(0, colon).find('/') == std::string_view::npos) {
    p.has_scheme = true;
    p.scheme = std::string(s.substr(0, colon));
    s = s.substr(colon + 1);
  }
  if (s.substr(0, 2) == "//") {
    p.has_authority = true;
    s = s.substr(2);
    size_t slash = s.find('/');
    p.authority = std::string(s.substr(0, slash));
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  p.path = std::string(s);
  return p;
}

// Moves the path segment by segment from `in` to `out`; each pass shortens `in`, so the loop ends.
// For "/b/c/../g", `out` grows to "/b/c", then "/../" leaves "/g" to read and cuts `out` back to
// "/b", giving "/b/g".
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // A ".." above the root finds `out` empty and removes nothing, so surplus ones are dropped.
      size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search skips a leading slash, which belongs to the segment being moved; the next slash
      // stays as the start of the following one.
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      out.append(in.substr(0, next));
      in =
          next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

std::string Join(const Parts& p) {
  std::string out;
  if (p.has_scheme) out += p.scheme + ":";
  if (p.has_authority) out += "//" + p.authority;
  out += p.path;
  if (p.has_query) out += "?" + p.query;
  if (p.has_fragment) out += "#" + p.fragment;
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, true); }

std::string PathEscape(std::string_view s) { return Escape(s, false); }

vorn::Result<std::string> Unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A digit missing at the end counts as -1 too, so "%2" fails in the same way as "%zz".
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return vorn::Error::Msg("invalid URL escape \"" +
                                std::string(s.substr(i, 3)) + "\"");
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string EncodeForm(const Form& form) {
  std::string out;
  for (const auto& [key, values] : form) {
    std::string escaped_key = QueryEscape(key);
    for (const std::string& value : values) {
      // A key without values writes nothing, so the separator depends on what is already written,
      // not on the position in the map.
      if (!out.empty()) out += '&';
      out += escaped_key;
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

// A colon in the host is taken as the mark of an IPv6 address, whose brackets ParseUrl removed.
// They go back so the port can be told apart: "::1" and 9000 give "[::1]:9000".
std::string Url::HostPort() const {
  const bool v6 = host.find(':') != std::string::npos;
  std::string h;
  if (v6) h += '[';
  h += host;
  if (v6) h += ']';
  if (port != 0) {
    h += ':';
    h += std::to_string(port);
  }
  return h;
}

vorn::Result<Url> ParseUrl(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      return vorn::Error::Msg("invalid control character in URL");
    }
  }
  Parts p = Split(url);
  Url u;
  u.scheme = AsciiLower(p.scheme);
  if (!p.has_scheme) {
    return vorn::Error::Msg("missing protocol scheme in URL \"" +
                            std::string(url) + "\"");
  }
  if (u.scheme != "http" && u.scheme != "https") {
    return vorn::Error::Msg("unsupported protocol scheme \"" + p.scheme + "\"");
  }
  std::string_view authority = p.authority;
  // User information is dropped, as Url has no field for it. The last '@' counts, so an earlier
  // one does not end up in the host.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return vorn::Error::Msg("missing ']' in host");
    }
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') {
        return vorn::Error::Msg("invalid character after host \"" +
                                std::string(rest) + "\"");
      }
      port = rest.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return vorn::Error::Msg("missing host in URL");
  if (!port.empty()) {
    int n = 0;
    for (char c : port) {
      // Testing n before another digit is added keeps it at 655359 or less, so a long row of
      // digits cannot overflow the int.
      if (c < '0' || c > '9' || n > 65535) {
        n = -1;
        break;
      }
      n = n * 10 + (c - '0');
    }
    if (n <= 0 || n > 65535) {
      return vorn::Error::Msg("invalid port \":" + std::string(port) +
                              "\" after host");
    }
    u.port = n;
  }
  u.raw_path = p.path.empty() ? "/" : p.path;
  auto path = Unescape(u.raw_path, false);
  if (!path.ok()) return path.err;
  u.path = std::move(path.value);
  u.raw_query = p.query;
  return u;
}

// The first part the reference has decides: what stands before it in a URL comes from the base.
// The fragment comes from the reference alone.
vorn::Result<std::string> ResolveReference(std::string_view base,
                                           std::string_view ref) {
  Parts b = Split(base);
  Parts r = Split(ref);
  if (!b.has_scheme) {
    return vorn::Error::Msg("base URL \"" + std::string(base) +
                            "\" is not absolute");
  }
  Parts t;
  if (r.has_scheme) {
    t = r;
    t.path = RemoveDotSegments(r.path);
  } else {
    if (r.has_authority) {
      t.has_authority = true;
      t.authority = r.authority;
      t.path = RemoveDotSegments(r.path);
      t.has_query = r.has_query;
      t.query = r.query;
    } else {
      if (r.path.empty()) {
        // With no path in the reference the base path is kept as it is, and the base query too
        // unless the reference has its own, even an empty one.
        t.path = b.path;
        t.has_query = r.has_query || b.has_query;
        t.query = r.has_query ? r.query : b.query;
      } else {
        if (r.path[0] == '/') {
          t.path = RemoveDotSegments(r.path);
        } else if (b.has_authority && b.path.empty()) {
          t.path = RemoveDotSegments("/" + r.path);
        } else {
          // The base path counts up to its last slash: "/b/c/d;p" and "../g" merge to "/b/c/../g",
          // which becomes "/b/g".
          size_t slash = b.path.rfind('/');
          std::string merged =
              slash == std::string::npos ? "" : b.path.substr(0, slash + 1);
          t.path = RemoveDotSegments(merged + r.path);
        }
        t.has_query = r.has_query;
        t.query = r.query;
      }
      t.has_authority = b.has_authority;
      t.authority = b.authority;
    }
    t.has_scheme = true;
    t.scheme = b.scheme;
    t.has_fragment = r.has_fragment;
    t.fragment = r.fragment;
  }
  if (t.has_authority && t.path.empty()) t.path.push_back('/');
  return Join(t);
}

}  // namespace vorn::http
