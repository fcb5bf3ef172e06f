// What the tests read of the console's page.
#pragma once

#include <string>
#include <string_view>

namespace vorn::local::testing {

/// The token the console's page carries in its csrf-token meta (a sign-in
/// token, or the session's CSRF token); "" when the page has none.
inline std::string PageToken(std::string_view page) {
  constexpr std::string_view kMark = "name=\"csrf-token\" content=\"";
  const size_t at = page.find(kMark);
  if (at == std::string_view::npos) return {};
  const size_t from = at + kMark.size();
  const size_t end = page.find('"', from);
  if (end == std::string_view::npos) return {};
  return std::string(page.substr(from, end - from));
}

}  // namespace vorn::local::testing
