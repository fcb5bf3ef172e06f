// The manual pages as a reader meets them: written by `vornadm gen -m`,
// rendered by groff and man, and installed by `cmake --install` together
// with the shell completion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace vorn::harness {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs `script` with /bin/sh in `cwd`, with `env` added; both streams of
// the script come back in out, so that a warning is never missed.
RunResult Shell(const std::string& script, const std::string& cwd,
                std::map<std::string, std::string> env = {}) {
  Invocation invocation;
  invocation.binary = "/bin/sh";
  invocation.args = {"-c", "exec 2>&1\n" + script};
  invocation.cwd = cwd;
  invocation.env = std::move(env);
  return harness::Run(invocation);
}

bool Have(const std::string& program) {
  return fs::exists("/usr/bin/" + program) || fs::exists("/bin/" + program);
}

// The lines of a rendered page with their indentation removed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    const std::size_t first = line.find_first_not_of(' ');
    lines.push_back(first == std::string::npos ? "" : line.substr(first));
    begin = end + 1;
  }
  return lines;
}

bool SomeLineStartsWith(const std::vector<std::string>& lines,
                        const std::string& start) {
  for (const std::string& line : lines) {
    if (line.rfind(start, 0) == 0) return true;
  }
  return false;
}

class ManPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Have("groff")) GTEST_SKIP() << "groff is not installed";
    Invocation gen;
    gen.args = {"gen", "-m"};
    gen.cwd = dir_.path();
    RunResult r = harness::Run(gen);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // The page as plain text, the way man shows it on a terminal.
  std::string Rendered(const std::string& page) {
    RunResult r = Shell("groff -man -ww -Tascii -P-cbou " + page, dir_.path());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    return r.out;
  }

  TempDir dir_;
};

TEST_F(ManPagesTest, EveryPageRendersWithoutAWarning) {
  std::vector<std::string> pages;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    pages.push_back(e.path().filename().string());
  }
  // The 26 commands and the root; neither `help` nor the hidden command of
  // shell completion has a page.
  EXPECT_EQ(pages.size(), 27u);
  for (const std::string& page : pages) {
    SCOPED_TRACE(page);
    EXPECT_THAT(page, ::testing::Not(HasSubstr("complete")));
    RunResult r = Shell("groff -man -ww -z " + page, dir_.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ManPagesTest, TheRootPageTellsItsEnvironmentFilesAndExitStatus) {
  const std::vector<std::string> lines = Lines(Rendered("vornadm.3"));
  const char* kWanted[] = {
      "ENVIRONMENT",
      "HOME",
      "http_proxy, https_proxy, all_proxy, no_proxy",
      "SSL_CERT_FILE",
      "SSL_CERT_DIR",
      "DOCKER_HOST",
      "TERM",
      "TMPDIR",
      "VORNADM_ACCESS_KEY, VORNADM_SECRET_KEY",
      "VORNADM_CONFIG",
      "VORNADM_OUTPUT",
      "VORNADM_STALL_SECONDS",
      "VORNADM_DEBUG",
      "FILES",
      "~/.xvorn",
      "~/.xvorn/.otoken",
      "~/.xvorn/.digestauth",
      "EXIT STATUS",
      "0",
      "1",
      "255",
      "130, 143",
      "SEE ALSO",
  };
  for (const char* start : kWanted) {
    SCOPED_TRACE(start);
    EXPECT_TRUE(SomeLineStartsWith(lines, start));
  }
}

// Example command lines in a description each keep a line of their own,
// and so does the text after an indented example.
TEST_F(ManPagesTest, ExamplesKeepTheirOwnLines) {
  struct Case {
    const char* page;
    std::vector<std::string> line_starts;
  } cases[] = {
      {"vornadm-log.3",
       {"vornadm log <app> -s <start> -d <duration>",
        "vornadm log <app> -f -v <version>             Get real time run log",
        "vornadm log <app> -b -v <version>             Get build log"}},
      {"vornadm-login.3",
       {"vornadm login -u <email> -p <password>",
        "also, you can login with Access Key and Secret Key:",
        "vornadm login -u <access key> -p <secret key>",
        "If you don't provide"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    const std::string text = Rendered(c.page);
    const std::vector<std::string> lines = Lines(text);
    for (const std::string& start : c.line_starts) {
      EXPECT_TRUE(SomeLineStartsWith(lines, start)) << start << "\n" << text;
    }
  }
}

// Links planted where the pages go are replaced by the pages, never written
// through: neither the file a link points at nor the place a dangling one
// names is touched.
TEST(ManPageFilesTest, PlantedLinksAreReplacedNotFollowed) {
  TempDir dir;
  dir.WriteFile("victim", "keep me\n");
  ASSERT_EQ(fs::create_directory(dir.path() + "/pages"), true);
  fs::create_symlink(dir.path() + "/victim", dir.path() + "/pages/vornadm.3");
  fs::create_symlink(dir.path() + "/nowhere",
                     dir.path() + "/pages/vornadm-build.3");
  Invocation gen;
  gen.args = {"gen", "-m"};
  gen.cwd = dir.path() + "/pages";
  RunResult r = harness::Run(gen);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(dir.ReadFile("victim"), "keep me\n");
  EXPECT_FALSE(dir.Exists("nowhere"));
  for (const char* page : {"vornadm.3", "vornadm-build.3"}) {
    SCOPED_TRACE(page);
    const fs::path path = dir.path() + "/pages/" + page;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_THAT(dir.ReadFile(std::string("pages/") + page), HasSubstr(".TH"));
  }
  // Only pages are left: no half-written fresh file stays behind.
  for (const auto& entry : fs::directory_iterator(dir.path() + "/pages")) {
    EXPECT_EQ(entry.path().extension(), ".3") << entry.path();
  }
}

// `make install` into a prefix of one's own: man finds the pages through
// MANPATH, and bash completes from the installed script and binary.
TEST(InstallTest, PagesAndCompletionWorkFromAPrefix) {
  if (!Have("man") || !Have("cmake")) {
    GTEST_SKIP() << "man or cmake is not installed";
  }
  TempDir prefix;
  RunResult r = Shell("cmake --install '" + std::string(VORNADM_BINARY_DIR) +
                          "' --prefix '" + prefix.path() + "' >/dev/null",
                      prefix.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(prefix.Exists("share/man/man3/vornadm.3.gz"));
  EXPECT_TRUE(prefix.Exists("share/man/man3/vornadm-build.3.gz"));
  EXPECT_TRUE(prefix.Exists("share/zsh/site-functions/_vornadm"));
  EXPECT_TRUE(prefix.Exists("share/fish/vendor_completions.d/vornadm.fish"));

  const std::map<std::string, std::string> env = {
      {"MANPATH", prefix.path() + "/share/man"},
      {"MANWIDTH", "80"},
      {"PATH", prefix.path() + "/bin:/usr/bin:/bin"}};
  r = Shell("man vornadm", prefix.path(), env);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("EXIT STATUS"));
  r = Shell("man -w vornadm-build", prefix.path(), env);
  EXPECT_EQ(r.out, prefix.path() + "/share/man/man3/vornadm-build.3.gz\n");

  Invocation bash;
  bash.binary = "/bin/bash";
  bash.args = {"-c", ". '" + prefix.path() +
                         "/share/bash-completion/completions/vornadm'\n"
                         "COMP_WORDS=(vornadm bu); COMP_CWORD=1; _vornadm\n"
                         "printf '%s\\n' \"${COMPREPLY[@]}\"\n"};
  bash.env = env;
  r = harness::Run(bash);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "build\nbuildlog\n");
}

}  // namespace
}  // namespace vorn::harness
