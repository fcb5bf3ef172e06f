// The console's page, stylesheet and script (share/console/), built into
// vorn-local so that an installed binary needs no file beside it. The
// definitions are written at build time by cmake/embed_assets.cmake.
#pragma once

#include <optional>
#include <string_view>

namespace vorn::local {

/// The text of file `name` of share/console/ ("index.html", "console.css",
/// "console.js") as it was at build time; nullopt for any other name.
std::optional<std::string_view> ConsoleAsset(std::string_view name);

}  // namespace vorn::local
