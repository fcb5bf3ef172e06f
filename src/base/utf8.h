// Reading UTF-8 one character at a time: what counts as a well-formed
// sequence is decided here once, for every part that shows or escapes text.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorn {

/// One character read from UTF-8.
struct Utf8Char {
  /// The bytes it takes: 1 to 4; 0 when no well-formed sequence starts
  /// there (and `code` is then 0).
  size_t length = 0;
  char32_t code = 0;
};

/// The character at the start of `s`. Well-formed means as Unicode says:
/// no overlong form, no surrogate, nothing past U+10FFFF, no lone or
/// missing continuation byte. An empty `s` gives length 0.
constexpr Utf8Char DecodeUtf8(std::string_view s) {
  if (s.empty()) return {};
  const auto byte = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, lead};
  size_t length = 0;
  char32_t code = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return {};
  }
  if (s.size() < length || byte(1) < low || byte(1) > high) return {};
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    code = (code << 6) | (byte(i) & 0x3F);
  }
  return {length, code};
}

}  // namespace vorn
