// Shell completion end to end: the scripts of share/completion, sourced by
// the real bash, zsh and fish without a terminal, call the built vornadm,
// which asks a test hub for app names. Also the hidden command alone, for
// the ways asking the hub fails: each must stay silent.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "tests/hub_fixture.h"

namespace vorn::harness {
namespace {

using Strings = std::vector<std::string>;

constexpr char kListReply[] = R"(["alpha","beta","\u001b[31mred"])";

// Single-quoted for the three shells, which all read '...' literally.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string Joined(const Strings& words) {
  std::string out;
  for (const std::string& w : words)
    out += (out.empty() ? "" : " ") + Quoted(w);
  return out;
}

// The candidate words of a shell's output lines: the part before `sep`.
Strings WordsBefore(const std::string& out, char sep) {
  Strings words;
  std::size_t begin = 0;
  while (begin < out.size()) {
    std::size_t end = out.find('\n', begin);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(begin, end - begin);
    begin = end + 1;
    if (line.empty()) continue;
    // zsh's descriptions follow the first colon that is not escaped.
    std::string word;
    for (std::size_t i = 0; i < line.size() && line[i] != sep; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      word += line[i];
    }
    words.push_back(word);
  }
  return words;
}

std::string ShellPath(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    if (std::filesystem::exists(std::string(dir) + name)) return dir + name;
  }
  return "";
}

struct Shell {
  const char* name;
  // The script that completes the last of `words` (which follow "vornadm")
  // and prints one candidate line per line.
  std::string (*script)(const std::string& completion_dir,
                        const Strings& words);
  char separator;  // between a candidate and its description
  // What the script prints where the tool offers nothing and "src" is the
  // one folder: bash's file fallback is its own (complete -o default), out
  // of the function's sight; zsh's stand-in marks the call; fish lists it.
  const char* files_out;
  // What it prints where an app's name goes and the tool has none.
  const char* no_files_out;
};

// Outside a completion compopt fails; the stand-in marks the call that
// takes bash's own file fallback away.
std::string BashScript(const std::string& dir, const Strings& words) {
  return "compopt() { [[ $* == '+o default' ]] && echo '<no files>'; }\n"
         "source " +
         Quoted(dir + "/vornadm.bash") + "\nCOMP_WORDS=(vornadm " +
         Joined(words) + ")\nCOMP_CWORD=" + std::to_string(words.size()) +
         "\n_vornadm\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
}

// zsh's completion functions work only inside its line editor; the two that
// the script hands its result to print it instead.
std::string ZshScript(const std::string& dir, const Strings& words) {
  return "fpath=(" + Quoted(dir) +
         " $fpath)\nautoload -Uz _vornadm\n"
         "_describe() { print -rl -- \"${(@P)${@[-1]}}\" }\n"
         "_files() { print -r -- '<files>' }\n"
         "words=(vornadm " +
         Joined(words) + ")\nCURRENT=" + std::to_string(words.size() + 1) +
         "\n_vornadm\n";
}

std::string FishScript(const std::string& dir, const Strings& words) {
  std::string line = "vornadm";
  for (const std::string& w : words) line += " " + w;
  return "source " + Quoted(dir + "/vornadm.fish") + "\ncomplete -C" +
         Quoted(line) + "\n";
}

const Shell kShells[] = {
    {"bash", BashScript, '\t', "\n", "<no files>\n\n"},
    {"zsh", ZshScript, ':', "<files>\n", ""},
    {"fish", FishScript, '\t', "src/\n", ""},
};

class ShellCompletionTest : public HubTest {
 protected:
  // Completes the last of `words` in `shell` with the built vornadm first
  // on PATH, in the fixture's HOME.
  RunResult Complete(const Shell& shell, const Strings& words) {
    Invocation invocation;
    invocation.binary = ShellPath(shell.name);
    const std::string dir =
        std::string(VORNADM_SOURCE_DIR) + "/share/completion";
    invocation.args = {"-c", shell.script(dir, words)};
    if (std::string(shell.name) == "fish")
      invocation.args.insert(invocation.args.begin(), "--no-config");
    invocation.home = home_.path();
    invocation.env["PATH"] =
        std::filesystem::path(BinaryPath()).parent_path().string() +
        ":/usr/bin:/bin";
    return harness::Run(invocation);
  }

  // The hidden command by itself, as the scripts call it.
  RunResult Candidates(Strings words) {
    Invocation invocation;
    invocation.args = {"__complete", "--"};
    invocation.args.insert(invocation.args.end(), words.begin(), words.end());
    invocation.home = home_.path();
    return harness::Run(invocation);
  }
};

TEST_F(ShellCompletionTest, EachShellCompletesCommandsFlagsAndAppNames) {
  struct Case {
    const char* what;
    Strings words;
    Strings want;
    bool asks_hub;
  };
  const Case cases[] = {
      {"a command", {"bu"}, {"build", "buildlog"}, false},
      {"a flag", {"build", "--f"}, {"--folder"}, false},
      // The name holding an escape character is never offered.
      {"an app name",
       {"--config", hosts_file_, "info", ""},
       {"alpha", "beta"},
       true},
      {"an app name after a flag",
       {"--config", hosts_file_, "resize", "-n", "2", "b"},
       {"beta"},
       true},
  };
  int shells_run = 0;
  for (const Shell& shell : kShells) {
    SCOPED_TRACE(shell.name);
    if (ShellPath(shell.name).empty()) {
      std::cout << "[  SKIPPED ] " << shell.name << " is not installed\n";
      continue;
    }
    ++shells_run;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      if (c.asks_hub) server_.Reply("GET", Hub("/vorns"), 200, kListReply);
      const size_t before = server_.Requests().size();
      RunResult r = Complete(shell, c.words);
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_EQ(WordsBefore(r.out, shell.separator), c.want) << r.out;
      EXPECT_EQ(server_.Requests().size() - before, c.asks_hub ? 1u : 0u);
    }
  }
  CheckedRequests();
  if (shells_run == 0)
    GTEST_SKIP() << "none of bash, zsh and fish is installed";
}

TEST_F(ShellCompletionTest, WithNothingToOfferTheShellsCompleteFiles) {
  home_.WriteFile("src/app.py", "");
  for (const Shell& shell : kShells) {
    SCOPED_TRACE(shell.name);
    if (ShellPath(shell.name).empty()) continue;
    RunResult r = Complete(shell, {"build", "-f", "sr"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, shell.files_out);
  }
  EXPECT_TRUE(server_.Requests().empty());
}

// Where an app's name goes, a hub that gives none leaves nothing to offer:
// no file names either, in any shell.
TEST_F(ShellCompletionTest, WithoutAppNamesNoFilesAreOffered) {
  home_.WriteFile("src/app.py", "");
  // A port on which nothing listens: the hub is not there at all.
  home_.WriteFile("closed-hosts.json",
                  R"({"vornhub": "http://127.0.0.1:1/v1/vorn"})");
  struct Case {
    const char* what;
    Strings words;
    bool asks_hub;
  } cases[] = {
      {"an unreachable hub",
       {"--config", home_.path() + "/closed-hosts.json", "info", "sr"},
       false},
      {"a hub that fails", {"--config", hosts_file_, "info", "sr"}, true},
      {"no name with that start",
       {"--config", hosts_file_, "apply", "sr"},
       true},
  };
  for (const Shell& shell : kShells) {
    SCOPED_TRACE(shell.name);
    if (ShellPath(shell.name).empty()) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      if (c.asks_hub) {
        server_.Reply("GET", Hub("/vorns"),
                      std::string(c.what) == "a hub that fails" ? 500 : 200,
                      std::string(c.what) == "a hub that fails"
                          ? R"({"error":"down"})"
                          : kListReply);
      }
      RunResult r = Complete(shell, c.words);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, shell.no_files_out);
    }
  }
}

// Whatever goes wrong while asking for app names, completion offers none and
// says nothing: its output would land in the middle of the user's line. The
// one line out is the instruction to offer no files either.
TEST_F(ShellCompletionTest, AHubThatFailsGivesNoNamesAndNoMessage) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    Strings words;
    int requests;
  } cases[] = {
      {"an error reply",
       [this] {
         server_.Reply("GET", Hub("/vorns"), 500, R"({"error":"down"})");
       },
       {"--config", hosts_file_, "info", ""},
       1},
      {"no stored credential",
       [this] { std::filesystem::remove(home_.path() + "/.xvorn/.otoken"); },
       {"--config", hosts_file_, "info", ""},
       0},
      {"an unreadable hosts file",
       [] {},
       {"--config", "/nonexistent/hosts.json", "info", ""},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    const size_t before = server_.Requests().size();
    RunResult r = Candidates(c.words);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "\tnofiles\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(server_.Requests().size() - before,
              static_cast<size_t>(c.requests));
  }
}

TEST_F(ShellCompletionTest, AHubThatNeverAnswersIsGivenUpOn) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server_.Handle("GET", Hub("/vorns"),
                 [released](const httplib::Request&, httplib::Response& res) {
                   released.wait();
                   res.set_content("[\"late\"]", "application/json");
                 });
  RunResult r = Candidates({"--config", hosts_file_, "info", ""});
  release.set_value();
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "\tnofiles\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(server_.Requests().size(), 1u);
}

}  // namespace
}  // namespace vorn::harness
