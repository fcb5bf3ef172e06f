#include "commands/entry.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "base/clock.h"
#include "base/environ.h"
#include "cli/testing/execute.h"
#include "commands/errdef.h"
#include "env/env.h"

namespace vorn::commands {
namespace {

// How a run ends for each kind of result: what goes to which stream and the
// exit status, as the process entry point ends it.
TEST(FinishRunTest, EachResultEndsTheRunInItsOwnForm) {
  std::ostringstream trace;
  http::RunServices services(vorn::Environ::Of({}), trace);
  vorn::Result<env::Env> unreadable = env::NewEnv(
      "xvorn", "", env::kModeHostsFile, services, "/nonexistent/h.json");
  struct Case {
    const char* name;
    vorn::Error err;
    int status;
    std::string out;
    std::string err_pattern;
  };
  const Case cases[] = {
      {"success", vorn::Error(), 0, "", ""},
      {"plain error", NewVornCliError("", kErrCodeLocal, "boom"), 1, "",
       R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d boom
)"},
      {"no credential",
       vorn::Error::Make<vorn::ExitError>(255, "Error: x\nPlease login\n",
                                          vorn::ExitError::Form::kStdout),
       255, "Error: x\nPlease login\n", ""},
      {"nothing to act on",
       vorn::Error::Make<vorn::ExitError>(0, "notice\n",
                                          vorn::ExitError::Form::kStdout),
       0, "notice\n", ""},
      {"unreadable hosts file", unreadable.err, 1, "",
       R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} \[FATAL\] env/env\.cc:\d+: open /nonexistent/h\.json: no such file or directory
)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cli::testing::World world;
    cli::RunContext ctx = world.Context();
    EXPECT_EQ(FinishRun(c.err, ctx), c.status);
    EXPECT_EQ(world.out.str(), c.out);
    if (c.err_pattern.empty()) {
      EXPECT_EQ(world.err.str(), "");
    } else {
      EXPECT_TRUE(std::regex_match(world.err.str(), std::regex(c.err_pattern)))
          << world.err.str();
    }
  }
}

// The usage hint of wrapError is for command-line mistakes only: a run that
// ends with its own status keeps its error as it is.
TEST(FinishRunTest, WrapErrorPassesExitErrorsThrough) {
  cli::Command root("vornadm <command>", "Tool.");
  cli::Command* sub =
      root.AddCommand(std::make_unique<cli::Command>("x", "X."));
  const vorn::Error exit = vorn::Error::Make<vorn::ExitError>(
      255, "t\n", vorn::ExitError::Form::kStdout);
  cli::RunFunc wrapped =
      wrapError([&exit](cli::Command&, cli::RunContext&,
                        const std::vector<std::string>&) { return exit; });
  cli::testing::World world;
  cli::RunContext ctx = world.Context();
  vorn::Error got = wrapped(*sub, ctx, {});
  EXPECT_EQ(got.detail(), exit.detail());
}

}  // namespace
}  // namespace vorn::commands
