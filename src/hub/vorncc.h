// Build states of an application version's image. The local hub
// (vorn-local) stores these same numbers, so both sides read them here.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::hub {

/// A build state as the hub sends it: any 64-bit number, of which three are
/// known. Values the tool does not know are carried and shown as "unknown".
struct ImageState {
  int64_t value = 0;

  /// "building", "build failed", "build success", or "unknown".
  std::string String() const;

  bool operator==(const ImageState&) const = default;
};

inline constexpr ImageState kBuilding{0};
inline constexpr ImageState kBuildFailed{1};
inline constexpr ImageState kBuildSuccess{2};

}  // namespace vorn::hub
