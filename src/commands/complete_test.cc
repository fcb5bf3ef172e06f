#include "commands/complete.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/testing/execute.h"
#include "commands/root.h"

namespace vorn::commands {
namespace {

// The whole command tree of the tool, with a stand-in for the hub that
// records the hosts each call was for.
class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = BuildCommandTree(globals_, root_flags_);
    // Execute adds the automatic help command, as a real run has it.
    std::ostringstream out;
    ASSERT_FALSE(cli::testing::Execute(*root_, {"-h"}, out));
  }

  std::vector<std::string> Words(const std::vector<std::string>& line) {
    std::vector<std::string> words;
    for (const CompletionCandidate& c :
         CompletionCandidates(*root_, line, apps_).candidates) {
      words.push_back(c.word);
    }
    return words;
  }

  GlobalFlags globals_;
  RootFlags root_flags_;
  std::unique_ptr<cli::Command> root_;
  std::optional<GlobalFlags> asked_;  // the hosts of the last call for apps
  AppNameSource apps_ = [this](const GlobalFlags& g) {
    asked_ = g;
    return std::vector<std::string>{"alpha", "beta", "bad"};
  };
};

using Strings = std::vector<std::string>;

TEST_F(CompletionTest, CommandsAreThoseOfTheRootHelp) {
  const Strings all = {
      "apply",   "build",     "buildlog", "chdesc",  "chflavor", "chmode",
      "chver",   "env",       "gen",      "info",    "list",     "log",
      "login",   "pushimage", "reg",      "resize",  "restart",  "rmversion",
      "start",   "state",     "stop",     "unapply", "unreg",    "upgrade",
      "version", "versions"};
  EXPECT_EQ(Words({""}), all);
  EXPECT_EQ(Words({}), all);
  EXPECT_EQ(Words({"ver"}), (Strings{"version", "versions"}));
  EXPECT_EQ(Words({"--local", "st"}), (Strings{"start", "state", "stop"}));
  EXPECT_EQ(Words({"--config", "h.json", "li"}), Strings{"list"});
  // The help command completes command names, but is never offered itself,
  // nor is the hidden command that produces these candidates.
  EXPECT_EQ(Words({"help", "bu"}), (Strings{"build", "buildlog"}));
  EXPECT_EQ(Words({"he"}), Strings{});
  EXPECT_EQ(Words({"__"}), Strings{});
  EXPECT_FALSE(asked_);

  const std::vector<CompletionCandidate> list =
      CompletionCandidates(*root_, {"lis"}, apps_).candidates;
  EXPECT_EQ(list,
            (std::vector<CompletionCandidate>{
                {"list", "Print all of vorn apps user has been created."}}));
}

TEST_F(CompletionTest, FlagsOfTheNamedCommand) {
  struct Case {
    Strings line;
    Strings want;
  } cases[] = {
      {{"-"},
       {"--config", "--help", "-h", "--local", "--update", "-u", "--version",
        "-v"}},
      {{"--"}, {"--config", "--help", "--local", "--update", "--version"}},
      {{"build", "-"},
       {"--config", "--description", "-d", "--folder", "-f", "--help", "-h",
        "--local"}},
      {{"build", "app", "--f"}, {"--folder"}},
      {{"--local", "resize", "app", "-n", "2", "--"},
       {"--config", "--help", "--local", "--num"}},
      {{"apply", "-u"}, {"-u"}},
      // A value after "=" is the shell's to complete.
      {{"build", "--folder="}, {}},
      // After "--" every word is positional.
      {{"build", "--", "-"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    EXPECT_EQ(Words(c.line), c.want);
  }
  const std::vector<CompletionCandidate> num =
      CompletionCandidates(*root_, {"resize", "--n"}, apps_).candidates;
  ASSERT_EQ(num.size(), 1u);
  EXPECT_EQ(num[0].description, "The num of the vorn instance.");
}

TEST_F(CompletionTest, AppNamesWhereTheUseLineHasAnApp) {
  struct Case {
    Strings line;
    Strings want;
    bool asks;  // whether the hub is asked
    GlobalFlags hosts;
  } cases[] = {
      {{"info", ""}, {"alpha", "beta", "bad"}, true, {}},
      {{"info", "b"}, {"beta", "bad"}, true, {}},
      {{"info", "alpha", ""}, {"beta", "bad"}, true, {}},
      {{"apply", "beta", "alpha", ""}, {"bad"}, true, {}},
      {{"--local", "build", ""}, {"alpha", "beta", "bad"}, true, {true, ""}},
      {{"build", "--config", "h.json", "-f", "src", "a"},
       {"alpha"},
       true,
       {false, "h.json"}},
      {{"--config=h.json", "state", "-r", "1:2", ""},
       {"alpha", "beta", "bad"},
       true,
       {false, "h.json"}},
      {{"log", "-bv", "3", ""}, {"alpha", "beta", "bad"}, true, {}},
      // One app only, an image after the app, or no app at all.
      {{"build", "alpha", ""}, {}, false, {}},
      {{"pushimage", "alpha", ""}, {}, false, {}},
      {{"versions", "alpha", ""}, {}, false, {}},
      {{"list", ""}, {}, false, {}},
      {{"login", ""}, {}, false, {}},
      // A flag waiting for its value: files, from the shell.
      {{"build", "-f", ""}, {}, false, {}},
      {{"log", "-bv", ""}, {}, false, {}},
      {{"--config", ""}, {}, false, {}},
      {{"nosuch", ""}, {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    asked_.reset();
    EXPECT_EQ(Words(c.line), c.want);
    ASSERT_EQ(asked_.has_value(), c.asks);
    if (c.asks) {
      EXPECT_EQ(asked_->local, c.hosts.local);
      EXPECT_EQ(asked_->hosts_config_file, c.hosts.hosts_config_file);
    }
  }
}

// The hidden command shows up nowhere a user reads.
TEST_F(CompletionTest, HiddenFromHelp) {
  EXPECT_EQ(root_->HelpText().find("__complete"), std::string::npos);
  EXPECT_EQ(cli::SuggestionsFor(*root_, "__complet"), Strings{});
  std::ostringstream out;
  ASSERT_FALSE(cli::testing::Execute(
      *root_, {"__complete", "--", "--local", "ver"}, out));
  EXPECT_EQ(out.str(),
            "version\tPrint version(s), switch version or delete any version "
            "for the vorn app been specified.\n"
            "versions\t[DEPRECATED] Print version information of a vorn app.  "
            "Please use `vornadm version <app> -l [-v <version>]` instead.\n");
}

}  // namespace
}  // namespace vorn::commands
