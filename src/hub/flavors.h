// The resource flavors the hub offers: the one table that the tool's flavor
// menu and the local hub (vorn-local) both read, so the names a user can
// pick are exactly the names the local hub accepts.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "hub/vornhub.h"

namespace vorn::hub {

struct Flavor {
  std::string_view name;       // what the hub is sent and reports
  std::string_view menu_line;  // the tool's menu line, index first
  ResourceInfo resource;       // what the hub grants an instance
};

namespace flavors_internal {
inline constexpr uint64_t kMiB = 1024 * 1024;
}  // namespace flavors_internal

/// Every flavor, cheapest first; the menu index is the position in this
/// table. The menu line names the CPU count and memory of `resource`.
inline constexpr std::array<Flavor, 5> kFlavors = {{
    {"M0C1",
     "0. M0C1   CPU*1   Mem:512M",
     {1, 512 * flavors_internal::kMiB, 100, 10240 * flavors_internal::kMiB,
      1000}},
    {"M1C2",
     "1. M1C2   CPU*2   Mem:1G",
     {2, 1024 * flavors_internal::kMiB, 200, 20480 * flavors_internal::kMiB,
      2000}},
    {"M2C4",
     "2. M2C4   CPU*4   Mem:2G",
     {4, 2048 * flavors_internal::kMiB, 400, 40960 * flavors_internal::kMiB,
      4000}},
    {"M4C8",
     "3. M4C8   CPU*8   Mem:4G",
     {8, 4096 * flavors_internal::kMiB, 800, 81920 * flavors_internal::kMiB,
      8000}},
    {"M8C12",
     "4. M8C12  CPU*12  Mem:8G",
     {12, 8192 * flavors_internal::kMiB, 1600, 163840 * flavors_internal::kMiB,
      16000}},
}};

/// The flavor named exactly `name` (a pointer into kFlavors), or null when
/// the hub has no such flavor.
constexpr const Flavor* FindFlavor(std::string_view name) {
  for (const Flavor& f : kFlavors) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace vorn::hub
