/*
 * Builds a small command tree, renders its manual pages and compares the roff text with exact
 * expected fragments. The fixture sets up the tree and a fixed header, and each test feeds them to
 * GenManTreeTo, GenManTree or GenManPage. Sinks and temporary folders show which pages come out
 * and in what order. Where groff is installed, some tests also run the written files through it,
 * once for warnings and once for the text a terminal would show. The roff checks come before the
 * groff skip, so they run on machines without it.
 */
#include "cli/manpage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "cli/testing/execute.h"

namespace vorn::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Does no work: it is assigned to `run` so that a command counts as runnable and therefore gets a
// page.
vorn::Error Nothing(Command&, RunContext&, const std::vector<std::string>&) {
  return {};
}

// Runs a shell command and returns what it wrote on both streams.
std::string Capture(const std::string& command) {
  std::string out;
  // groff writes its warnings to the error stream, so both streams are joined here and an empty
  // result means a page without warnings. A failed popen returns text, which makes such a
  // comparison fail instead of pass.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  pclose(pipe);
  return out;
}

// Runs of white space as one blank, so that line filling does not matter.
std::string Collapse(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    // White space at the start is dropped because `out` is still empty, while a run at the end
    // leaves one blank: "  a \n b " becomes "a b ".
    if (!space) {
      out += c;
    } else if (!out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  return out;
}

// Asks the shell whether groff is on the path; its output is discarded and only the exit status
// counts.
bool HaveGroff() {
  return std::system("command -v groff >/dev/null 2>&1") == 0;
}

// Holds the tree, the header and the temporary folders that the tests share. SetUp runs anew for
// each test, so a test may add commands or change the header without touching the others.
class ManPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The long help gathers the hard cases for escaping: a backslash, lines starting with a dot or
    // a quote, an empty line, indented lines, a character outside ASCII and a byte that is not
    // valid UTF-8.
    root_ = std::make_unique<Command>(
        "vornadm <command>", "Brenvik vorn command-line tool.",
        "Manage apps \\ with ease.\n"
        ".hidden is not a request\n"
        "'quoted is not one either\n"
        "\n"
        "    * use vornadm log <app> -b -v <version>\n"
        "    * WARNING: buildlog\u3001chver are deprecated; a stray \xff "
        "byte.");
    root_->run = Nothing;
    // Persistent flags must turn up on the pages of subcommands as inherited options. The local
    // `update` flag below must stay on the root's page, and its absence from the build page is
    // checked.
    root_->PersistentFlags().Bool(&local_, "local", 0, false,
                                  "Connect to local backend.");
    root_->PersistentFlags().String(&config_, "config", 0, "",
                                    "Use local host config file.");
    root_->LocalFlags().Bool(&update_, "update", 'u', false,
                             "Update vornadm to the latest version.");

    Command* build = Add(*root_, "build <app>", "Deploy an vorn app.");
    // The first usage text holds quotes that must survive, the second starts with a dot and spans
    // two lines. The defaults are not empty or zero, so that "(default ...)" is printed after the
    // text.
    build->LocalFlags().String(&desc_, "desc", 'd', "none",
                               "Description with a \"quote\".");
    build->LocalFlags().Int(&num_, "num", 'n', 2, ".5 of a line\nand more");
    Add(*root_, "gen", "Generate man pages.");
    Command* version = Add(*root_, "version <app>", "Print versions.");
    // Added in reverse alphabetical order on purpose of the expected list: `rm` must still come
    // before `show`.
    Add(*version, "show", "Show one.");
    Add(*version, "rm", "Remove one.");
    // Not runnable, so not available: no page.
    root_->AddCommand(std::make_unique<Command>("group", "A group."));
    // Adds the automatic help command, which gets no page either.
    std::ostringstream out;
    ASSERT_TRUE(testing::Execute(*root_, {"-h"}, out).ok());

    // Fixed values keep the .TH line predictable; an empty date would take the current month.
    header_.title = "Brenvik vorn app command-line tool.";
    header_.section = "3";
    header_.date = "Dec 2026";
  }

  // Makes a runnable command below `parent`. Ownership moves into the tree, so the returned
  // pointer only borrows the command.
  static Command* Add(Command& parent, const std::string& use,
                      const std::string& short_help) {
    auto cmd = std::make_unique<Command>(use, short_help);
    cmd->run = Nothing;
    return parent.AddCommand(std::move(cmd));
  }

  // A fresh folder, removed with the fixture.
  fs::path MakeTempDir() {
    // Kept in a list so that a test can ask for several folders and have them all exist until the
    // fixture goes.
    dirs_.push_back(std::make_unique<vorn::testing::TempDir>("manpage_test"));
    return dirs_.back()->path();
  }

  // The expected depth-first order: siblings by name, and each parent after its own children, so
  // the root comes last. Neither `group` nor the help command appears.
  const std::vector<std::string> kOrder = {
      "vornadm-build.3",        "vornadm-gen.3",     "vornadm-version-rm.3",
      "vornadm-version-show.3", "vornadm-version.3", "vornadm.3"};

  std::unique_ptr<Command> root_;
  // The flags are registered with the addresses of these variables, which is why they are fixture
  // members and not locals of SetUp.
  bool local_ = false, update_ = false;
  std::string config_, desc_;
  int num_ = 0;
  ManHeader header_;
  std::vector<std::unique_ptr<vorn::testing::TempDir>> dirs_;
};

// Checks the same page set twice, through a sink and on disk, then repeats the sink run with
// another separator.
TEST_F(ManPageTest, WritesSubcommandsFirstAndNamesFilesByPath) {
  std::vector<std::string> order;
  ASSERT_TRUE(GenManTreeTo(*root_, header_, "-",
                           [&](const std::string& name, const std::string&) {
                             order.push_back(name);
                             return vorn::Error();
                           })
                  .ok());
  EXPECT_EQ(order, kOrder);

  const fs::path dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  // A longer-lived file under the root page's name shows that existing pages are replaced: the
  // final comparison would fail if the old text remained.
  std::ofstream(dir / "vornadm.3") << "old page";
  ASSERT_TRUE(GenManTree(*root_, header_, dir.string(), "-").ok());
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    files.push_back(e.path().filename().string());
  }
  // A directory iterator gives entries in no specified order, so both lists are sorted before they
  // are compared.
  std::sort(files.begin(), files.end());
  std::vector<std::string> want = kOrder;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files, want);
  std::ifstream in(dir / "vornadm.3");
  std::stringstream page;
  page << in.rdbuf();
  EXPECT_EQ(page.str(), GenManPage(*root_, header_, "-"));

  order.clear();
  ASSERT_TRUE(GenManTreeTo(*root_, header_, "_",
                           [&](const std::string& name, const std::string&) {
                             order.push_back(name);
                             return vorn::Error();
                           })
                  .ok());
  // The path "vornadm version rm" has two blanks, and both must become the separator.
  EXPECT_EQ(order[2], "vornadm_version_rm.3");
}

TEST_F(ManPageTest, StopsAtTheFirstFailure) {
  int calls = 0;
  vorn::Error err = GenManTreeTo(*root_, header_, "-",
                                 [&](const std::string&, const std::string&) {
                                   ++calls;
                                   return vorn::Error::Msg("disk full");
                                 });
  EXPECT_EQ(err.Text(), "disk full");
  EXPECT_EQ(calls, 1);

  // The parent folder exists but "missing" does not. Generation must not create it, and the error
  // must name the build page, the first one due to be written.
  const fs::path missing = MakeTempDir() / "missing";
  err = GenManTree(*root_, header_, missing.string(), "-");
  EXPECT_THAT(err.Text(), HasSubstr((missing / "vornadm-build.3").string()));
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(ManPageTest, PagesAreEscapedRoff) {
  const std::string root = GenManPage(*root_, header_, "-");
  EXPECT_THAT(root, HasSubstr(".TH \"Brenvik vorn app command-line tool.\" "
                              "\"3\" \"Dec 2026\" \"\" \"\"\n"));
  EXPECT_THAT(root, HasSubstr("\n.SH NAME\nvornadm \\- Brenvik vorn "
                              "command-line tool.\n"));
  // The root can be run and also has subcommands, so it gets two synopsis lines; .br keeps roff
  // from joining them.
  EXPECT_THAT(root, HasSubstr("\n.SH SYNOPSIS\n\\fBvornadm <command> "
                              "[flags]\\fP\n.br\n\\fBvornadm [command]\\fP\n"));
  // A backslash is written as \e, and \& in front of a leading dot or quote stops roff from
  // reading the line as a request. The empty line turns into .PP.
  EXPECT_THAT(root, HasSubstr("Manage apps \\e with ease.\n"
                              "\\&.hidden is not a request\n"
                              "\\&'quoted is not one either\n.PP\n"
                              "    * use vornadm log <app> \\-b \\-v "
                              "<version>\n"));
  EXPECT_THAT(root, HasSubstr("buildlog\\[u3001]chver"));
  EXPECT_THAT(root, HasSubstr("a stray ? byte."));
  EXPECT_THAT(root, HasSubstr(".TP\n\\fB\\-u\\fP, \\fB\\-\\-update\\fP\n"
                              "Update vornadm to the latest version.\n"));
  // Commas follow each entry but the last. Since the fragment is contiguous, it also shows that
  // `group`, which would sort between gen and version, is not listed.
  EXPECT_THAT(root, HasSubstr(".SH SEE ALSO\n\\fBvornadm\\-build(3)\\fP,\n"
                              "\\fBvornadm\\-gen(3)\\fP,\n"
                              "\\fBvornadm\\-version(3)\\fP\n"));

  const std::string build = GenManPage(*root_->Commands()[0], header_, "-");
  EXPECT_THAT(build, HasSubstr("\n.SH NAME\nvornadm\\-build \\- Deploy an "
                               "vorn app.\n"));
  EXPECT_THAT(build, HasSubstr(".TP\n\\fB\\-d\\fP, \\fB\\-\\-desc\\fP "
                               "\\fIstring\\fP\nDescription with a "
                               "\"quote\". (default \"none\")\n"));
  EXPECT_THAT(build, HasSubstr("\\fB\\-\\-num\\fP \\fIint\\fP\n"
                               "\\&.5 of a line\nand more (default 2)\n"));
  EXPECT_THAT(build, HasSubstr(".SH OPTIONS INHERITED FROM PARENT COMMANDS\n"
                               ".TP\n\\fB\\-\\-config\\fP \\fIstring\\fP\n"));
  EXPECT_THAT(build, HasSubstr(".SH SEE ALSO\n\\fBvornadm(3)\\fP\n"));
  EXPECT_THAT(build, ::testing::Not(HasSubstr("update")));

  ManHeader bare;
  const std::string defaults = GenManPage(*root_->Commands()[0], bare, "-");
  // The expectation stops at the opening quote of the date, because the default date depends on
  // the day the test runs.
  EXPECT_THAT(defaults, HasSubstr(".TH \"VORNADM-BUILD\" \"1\" \""));
  EXPECT_EQ(ManPageFileName(*root_->Commands()[0], bare, "-"),
            "vornadm-build.1");
}

TEST_F(ManPageTest, ExtraSectionsGoOnTheirPageBeforeSeeAlso) {
  // ENVIRONMENT has no running text, so .TP must follow its heading directly. The second section
  // has text, a tag with a minus and an entry starting with a dot, which cover escaping in both
  // places.
  const ManSections extra = {
      {"vornadm",
       {{"ENVIRONMENT", "", {{"VORNADM_CONFIG", "The hosts file."}}},
        {"EXIT STATUS",
         "How it ends.",
         {{"0", "Success."}, {"-1", ".5 of a\nline"}}}}}};
  const std::string root = GenManPage(*root_, header_, "-", extra);
  EXPECT_THAT(root,
              HasSubstr("\n.SH \"ENVIRONMENT\"\n.TP\n\\fBVORNADM_CONFIG"
                        "\\fP\nThe hosts file.\n.SH \"EXIT STATUS\"\n"
                        "How it ends.\n.TP\n\\fB0\\fP\nSuccess.\n.TP\n"
                        "\\fB\\-1\\fP\n\\&.5 of a\nline\n.SH SEE ALSO\n"));
  const std::string build =
      GenManPage(*root_->Commands()[0], header_, "-", extra);
  // The sections are keyed to "vornadm" alone, so the build page must be identical with and
  // without them.
  EXPECT_EQ(build, GenManPage(*root_->Commands()[0], header_, "-"));

  if (!HaveGroff()) GTEST_SKIP() << "groff is not installed";
  const fs::path dir = MakeTempDir();
  ASSERT_TRUE(GenManTree(*root_, header_, dir.string(), "-", extra).ok());
  const std::string path = "'" + (dir / "vornadm.3").string() + "'";
  // With -ww groff reports all its warnings, and -z suppresses the formatted page, leaving only
  // diagnostics to capture.
  EXPECT_EQ(Capture("groff -man -ww -z " + path), "");
}

// An example command line, and the line after an indented one, start a
// line of their own; other lines are filled into the paragraph as before.
TEST_F(ManPageTest, ExamplesKeepTheirOwnLines) {
  Command* log = Add(*root_, "log <app>", "Print logs.");
  log->long_help =
      "vornadm log <app> -f    Follow the log\n"
      "vornadm log <app> -b    Build log\n"
      "Login with:\n"
      "    vornadm login -u <email>\n"
      "or else:\n"
      "    vornadm login\n"
      "    vornadm login -u <key>\n"
      "and the rest of the text\n"
      "runs on.";
  const std::string page = GenManPage(*log, header_, "-");
  // An indented line needs no .br before it, since roff breaks at leading blanks. One is needed
  // after it when unindented text follows, or that text would be filled onto the same line. The
  // last two lines are ordinary text and stay joined.
  EXPECT_THAT(page, HasSubstr("\n.SH DESCRIPTION\n"
                              "vornadm log <app> \\-f    Follow the log\n"
                              ".br\n"
                              "vornadm log <app> \\-b    Build log\n"
                              ".br\n"
                              "Login with:\n"
                              "    vornadm login \\-u <email>\n"
                              ".br\n"
                              "or else:\n"
                              "    vornadm login\n"
                              "    vornadm login \\-u <key>\n"
                              ".br\n"
                              "and the rest of the text\n"
                              "runs on.\n"
                              ".SH OPTIONS\n"));

  if (!HaveGroff()) GTEST_SKIP() << "groff is not installed";
  const fs::path dir = MakeTempDir();
  ASSERT_TRUE(GenManTree(*root_, header_, dir.string(), "-").ok());
  const std::string path = "'" + (dir / "vornadm-log.3").string() + "'";
  EXPECT_EQ(Capture("groff -man -ww -z " + path), "");
  // The -P option passes -cbou to the terminal driver, which turns off colour escapes and
  // overstriking, so the output can be searched as plain text.
  EXPECT_THAT(Capture("groff -man -ww -Tascii -P-cbou " + path),
              HasSubstr("\n       vornadm log <app> -b    Build log\n"
                        "       Login with:\n"));
}

TEST_F(ManPageTest, EveryPageRendersWithoutWarnings) {
  if (!HaveGroff()) GTEST_SKIP() << "groff is not installed";
  // Quotes inside a .TH argument could end it early, so the source carries a quoted word, which
  // must reappear intact in the rendered text.
  header_.source = "vornadm \"4.2\"";
  const fs::path dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(GenManTree(*root_, header_, dir.string(), "-").ok());
  for (const std::string& name : kOrder) {
    SCOPED_TRACE(name);
    const std::string path = "'" + (dir / name).string() + "'";
    EXPECT_EQ(Capture("groff -man -ww -z " + path), "");
  }
  // What a reader sees on a plain terminal.
  const std::string text =
      Collapse(Capture("groff -man -ww -Tascii -P-cbou " + std::string("'") +
                       (dir / "vornadm.3").string() + "'"));
  EXPECT_THAT(text, HasSubstr("vornadm - Brenvik vorn command-line tool."));
  EXPECT_THAT(text, HasSubstr("Manage apps \\ with ease. .hidden is not a "
                              "request 'quoted is not one either"));
  EXPECT_THAT(text, HasSubstr("* use vornadm log <app> -b -v <version>"));
  // The page holds \[u3001] for this character, and the ASCII device is expected to show it as a
  // comma.
  EXPECT_THAT(text, HasSubstr("buildlog,chver"));
  EXPECT_THAT(text, HasSubstr("vornadm \"4.2\""));
}

}  // namespace
}  // namespace vorn::cli
