/*
 * Checks, with real files and child processes, how programs are found and started. Each test
 * builds a scratch tree, makes a World from a set of variables and a working folder, and passes
 * its context to FindProgram or RunProgram. The probe script leaves what it saw in files, which
 * Read loads back for comparison.
 */
#include "commands/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "base/testing/scratch_tree.h"
#include "cli/testing/execute.h"

namespace vorn::commands {
namespace {

std::string Read(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A download program started in-process gets the run's environment and
// nothing of the test process's, is found on the run's PATH, and starts in
// the run's working folder.
TEST(RunProgramTest, TheChildGetsTheRunsEnvironmentAndFolder) {
  vorn::testing::ScratchTree tree;
  tree.Dir("bin");
  tree.Dir("work");
  // Its environment exactly as it was started with, and where it started.
  tree.File("bin/probe",
            "#!/bin/sh\n/usr/bin/tr '\\0' '\\n' < /proc/$$/environ > env.txt\n"
            "pwd -P > pwd.txt\n");
  ::chmod(tree.Path("bin/probe").c_str(), 0755);
  // PATH holds the scratch bin folder alone, so the script has to call tr by its full path. The
  // last value contains a blank and a second "=", which must arrive unsplit.
  const std::map<std::string, std::string> vars = {
      {"PATH", tree.Path("bin")},
      {"HOME", tree.Path("work")},
      {"ONLY_IN_THE_RUN", "a b=c"}};
  cli::testing::World world(vars, tree.Path("work"));
  cli::RunContext ctx = world.Context();

  ASSERT_FALSE(RunProgram(ctx, {"probe"})) << "probe failed";
  std::string want;
  // The map is walked in name order (HOME, ONLY_IN_THE_RUN, PATH), so the comparison fixes the
  // order of the child's variables as well as their content.
  for (const auto& [name, value] : vars) want += name + "=" + value + "\n";
  EXPECT_EQ(Read(tree.Path("work/env.txt")), want);
  // `pwd -P` resolves symbolic links, so the expected path must be made canonical too.
  EXPECT_EQ(Read(tree.Path("work/pwd.txt")),
            std::filesystem::canonical(tree.Path("work")).string() + "\n");
}

TEST(RunProgramTest, ProgramsAreLookedForOnTheRunsPath) {
  vorn::testing::ScratchTree tree;
  tree.File("a/tool", "#!/bin/sh\n");
  tree.File("b/tool", "#!/bin/sh\n");
  tree.File("b/plain", "not executable\n");
  ::chmod(tree.Path("b/tool").c_str(), 0755);
  ::chmod(tree.Path("a/tool").c_str(), 0644);
  // With a/tool at mode 0644, "a:b" passes over it and gives b/tool. The slash case keeps "./" in
  // the result: the folder and name are joined, not normalised.
  struct Case {
    const char* name;
    std::string path;  // PATH of the run
    const char* program;
    std::string want;
  } cases[] = {
      {"first executable match", tree.Path("a") + ":" + tree.Path("b"), "tool",
       tree.Path("b/tool")},
      {"not executable", tree.Path("b"), "plain", ""},
      {"missing", tree.Path("a"), "curl", ""},
      {"empty entry is the folder", ":" + tree.Path("a"), "tool",
       tree.Path("b/tool")},
      {"a name with a slash", "", "./tool", tree.Path("b/./tool")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cli::testing::World world({{"PATH", c.path}}, tree.Path("b"));
    cli::RunContext ctx = world.Context();
    EXPECT_EQ(FindProgram(c.program, ctx), c.want);
  }
  cli::testing::World world({{"PATH", tree.Path("a")}}, tree.Path("b"));
  cli::RunContext ctx = world.Context();
  EXPECT_EQ(RunProgram(ctx, {"curl"}).Text(),
            "exec: \"curl\": executable file not found in $PATH");
}

}  // namespace
}  // namespace vorn::commands
