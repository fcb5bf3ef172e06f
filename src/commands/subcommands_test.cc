#include "commands/subcommands.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/environ.h"
#include "base/error.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "cli/run_context.h"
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

// Runs `args` through the whole tree with an empty HOME, so that no
// credential is stored, and `input` on standard input.
vorn::Error RunWithoutCredential(const std::vector<std::string>& args,
                                 const std::string& input = "") {
  vorn::testing::TempDir home;
  vorn::testing::ScopedEnv home_env{{"HOME", home.path()}};
  GlobalFlags globals;
  RootFlags root_flags;
  std::unique_ptr<cli::Command> root = BuildCommandTree(globals, root_flags);
  cli::testing::World world({{"HOME", home.path()}}, home.path());
  world.in.str(input);
  cli::RunContext ctx = world.Context();
  return root->Execute(args, ctx);
}

// The words after the name that each command accepts as a complete line.
const std::map<std::string, std::vector<std::string>, std::less<>>
    kCompleteLines = {
        {"chdesc", {"app", "-d", "new"}},
        {"pushimage", {"app", "image"}},
};

// Every command that talks to a service gets its session after its own
// checks: a complete line ends at the missing credential (status 255)
// before any request, an incomplete one is refused as such and no
// credential is looked for. A row that wrongly lacks the hub session would
// hand its body none, and the run would not get as far as the credential.
TEST(SubcommandTableTest, SessionsAreOpenedAfterTheChecks) {
  // Not run here: they ask on the terminal, write files into the working
  // folder, or ask the hub in a child process.
  const std::set<std::string, std::less<>> elsewhere = {"login", "gen",
                                                        "__complete"};
  for (const Subcommand& s : kSubcommands) {
    if (elsewhere.contains(s.name)) continue;
    SCOPED_TRACE(std::string(s.name));
    std::vector<std::string> line = {std::string(s.name), "--local"};
    auto words = kCompleteLines.find(s.name);
    if (words != kCompleteLines.end()) {
      line.insert(line.end(), words->second.begin(), words->second.end());
    } else {
      line.push_back("app");
    }
    // chflavor's menu is answered before the session.
    vorn::Error complete = RunWithoutCredential(line, "0\n");
    const vorn::ExitError* exit = complete.As<vorn::ExitError>();
    ASSERT_NE(exit, nullptr) << complete.Text();
    EXPECT_EQ(exit->Status(), 255);

    // `list` takes no words, and `pushimage` checks its words only once
    // it has the session.
    if (s.name == "list" || s.name == "pushimage") continue;
    vorn::Error incomplete = RunWithoutCredential({std::string(s.name)});
    EXPECT_EQ(incomplete.As<vorn::ExitError>(), nullptr);
    EXPECT_NE(incomplete.Text().find("Missing vorn app name"),
              std::string::npos)
        << incomplete.Text();
  }
}

}  // namespace
}  // namespace vorn::commands
