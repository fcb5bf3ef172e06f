// Quoting a text for a message: each style is what one part of the tool has
// always written, kept apart by name rather than merged, since users and
// tests read them byte for byte.
#pragma once

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace vorn {

/// How Quote writes a text. Every style puts it in double quotes.
enum class QuoteStyle {
  /// A word of the command line, in the command tree's errors and help:
  /// \" \\ \n \t \r, any other C0 control and DEL as "\x" and two lowercase
  /// hex digits; bytes from 0x80 up pass unchanged.
  kCommandWord,
  /// A text from a peer or the file system (image names, registry
  /// addresses, link targets): \" \\ \a \b \f \n \r \t \v, any other C0
  /// control and DEL as "\xhh"; well-formed UTF-8 passes, except the C1
  /// controls U+0080..U+009F, written "\u0080".."\u009f"; any other byte
  /// from 0x80 up as "\xhh".
  kLiteral,
  /// A name in a multipart form's header: only '"' and '\' are escaped,
  /// with a backslash; every other byte passes.
  kFormHeader,
};

namespace quote_internal {

inline void Hex(std::string& out, const char* prefix, unsigned char c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += prefix;
  out += kDigits[c >> 4];
  out += kDigits[c & 0xF];
}

// The short escape of `c` in `style`, or nullptr.
inline const char* ShortEscape(unsigned char c, QuoteStyle style) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\t':
      return "\\t";
    case '\r':
      return "\\r";
    default:
      break;
  }
  if (style != QuoteStyle::kLiteral) return nullptr;
  switch (c) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

}  // namespace quote_internal

/// `s` in double quotes, escaped in `style`. Never fails.
inline std::string Quote(std::string_view s, QuoteStyle style) {
  using quote_internal::Hex;
  std::string out = "\"";
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (style == QuoteStyle::kFormHeader) {
      if (c == '"' || c == '\\') out += '\\';
      out += s[0];
      s.remove_prefix(1);
      continue;
    }
    if (c >= 0x80 && style == QuoteStyle::kLiteral) {
      const Utf8Char ch = DecodeUtf8(s);
      if (ch.length != 0 && ch.code < 0xA0) {
        // U+0080 to U+009F are controls (CSI among them): never passed to
        // the terminal.
        Hex(out, "\\u00", static_cast<unsigned char>(ch.code));
      } else if (ch.length != 0) {
        out.append(s.substr(0, ch.length));
      } else {
        Hex(out, "\\x", c);
      }
      s.remove_prefix(ch.length != 0 ? ch.length : 1);
      continue;
    }
    s.remove_prefix(1);
    if (const char* escape = quote_internal::ShortEscape(c, style)) {
      out += escape;
    } else if (c < 0x20 || c == 0x7F) {
      Hex(out, "\\x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

/// One letter of the command line in single quotes, for the flag parser's
/// errors: \' and \\ escaped, a C0 control and bytes from 0x7F up as
/// "\xhh". Never fails.
inline std::string QuoteChar(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  std::string out = "'";
  if (c < 0x20 || c >= 0x7F) {
    quote_internal::Hex(out, "\\x", c);
  } else {
    out += ch;
  }
  return out + "'";
}

}  // namespace vorn
