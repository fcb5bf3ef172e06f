#include "commands/subcommands.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "cli/testing/execute.h"
#include "commands/root.h"

namespace vorn::commands {
namespace {

// The tree finds a command by its name in the table before it builds it:
// each name must be the one its factory's command answers to, once.
TEST(SubcommandTableTest, EachNameIsTheNameOfTheCommandItsFactoryBuilds) {
  std::set<std::string> names;
  for (const Subcommand& s : kSubcommands) {
    SCOPED_TRACE(std::string(s.name));
    GlobalFlags globals;
    std::unique_ptr<cli::Command> cmd = s.make(globals);
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->Name(), s.name);
    EXPECT_TRUE(names.insert(std::string(s.name)).second) << "named twice";
  }
  // And the whole tree lists exactly them, with the automatic help.
  GlobalFlags globals;
  RootFlags root_flags;
  std::unique_ptr<cli::Command> root = BuildCommandTree(globals, root_flags);
  std::ostringstream out;
  ASSERT_FALSE(cli::testing::Execute(*root, {"-v"}, out));
  std::set<std::string> listed;
  for (const cli::Command* c : root->Commands()) listed.insert(c->Name());
  names.insert("help");
  EXPECT_EQ(listed, names);
}

}  // namespace
}  // namespace vorn::commands
