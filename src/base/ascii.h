// ASCII letter case, the same in every locale: schemes, host names, header
// and media-type names, JSON member names and answers typed at a prompt
// compare this way, and no byte outside A-Z ever changes.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

/// `c` with A-Z made a-z; every other byte unchanged.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `s` with A-Z made a-z; every other byte unchanged.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

/// Whether `a` and `b` are equal once A-Z are made a-z.
constexpr bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace vorn
