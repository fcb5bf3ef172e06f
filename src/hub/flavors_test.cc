#include "hub/flavors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vorn::hub {
namespace {

// What the menu promises has to be what the local hub grants: the line of
// each flavor is rebuilt from its index, name, CPU count and memory.
TEST(FlavorsTest, MenuLineTellsTheResources) {
  constexpr uint64_t kMiB = 1024 * 1024;
  for (size_t i = 0; i < kFlavors.size(); ++i) {
    const Flavor& f = kFlavors[i];
    SCOPED_TRACE(std::string(f.name));
    const uint64_t mem = f.resource.Mem;
    ASSERT_EQ(mem % kMiB, 0u);
    const std::string mem_text =
        mem < 1024 * kMiB ? std::to_string(mem / kMiB) + "M"
                          : std::to_string(mem / (1024 * kMiB)) + "G";
    std::string name = std::string(f.name);
    name.resize(7, ' ');
    std::string cpu = std::to_string(f.resource.Cpu);
    cpu.resize(4, ' ');
    EXPECT_EQ(f.menu_line, std::to_string(i) + ". " + name + "CPU*" + cpu +
                               "Mem:" + mem_text);
  }
}

TEST(FlavorsTest, FindsExactlyTheListedNames) {
  std::set<std::string_view> names;
  for (const Flavor& f : kFlavors) {
    SCOPED_TRACE(std::string(f.name));
    EXPECT_TRUE(names.insert(f.name).second) << "listed twice";
    EXPECT_EQ(FindFlavor(f.name), &f);
  }
  for (std::string_view other : {"", "m0c1", "M0C1 ", "M16C24"}) {
    SCOPED_TRACE(std::string(other));
    EXPECT_EQ(FindFlavor(other), nullptr);
  }
}

}  // namespace
}  // namespace vorn::hub
