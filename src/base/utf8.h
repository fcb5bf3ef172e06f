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

/// What a lead byte promises: the length of its sequence (0 when the byte
/// starts none) and the range its second byte must fall in.
struct Utf8Lead {
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
};

constexpr Utf8Lead LeadOfUtf8(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2};
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (lead == 0xE0) return {3, 0xA0, 0xBF};  // no overlong forms
    if (lead == 0xED) return {3, 0x80, 0x9F};  // no surrogates
    return {3};
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};  // nothing past U+10FFFF
    return {4};
  }
  return {};
}

/// How many bytes at the start of `s` agree with a well-formed sequence:
/// its whole length when one is there, fewer when `s` ends inside it or
/// breaks it off. 0 when its first byte starts no sequence.
constexpr size_t Utf8AgreeingBytes(std::string_view s) {
  if (s.empty()) return 0;
  const Utf8Lead lead = LeadOfUtf8(static_cast<unsigned char>(s[0]));
  if (lead.length <= 1) return lead.length;
  size_t i = 1;
  for (; i < lead.length && i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const bool fits =
        i == 1 ? (b >= lead.low && b <= lead.high) : (b & 0xC0) == 0x80;
    if (!fits) break;
  }
  return i;
}

/// The character at the start of `s`. Well-formed means as Unicode says:
/// no overlong form, no surrogate, nothing past U+10FFFF, no lone or
/// missing continuation byte. An empty `s` gives length 0.
constexpr Utf8Char DecodeUtf8(std::string_view s) {
  if (s.empty()) return {};
  const Utf8Lead lead = LeadOfUtf8(static_cast<unsigned char>(s[0]));
  if (lead.length == 0 || Utf8AgreeingBytes(s) != lead.length) return {};
  constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t code = static_cast<unsigned char>(s[0]) & kLeadBits[lead.length];
  for (size_t i = 1; i < lead.length; ++i) {
    code = (code << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  return {lead.length, code};
}

}  // namespace vorn
