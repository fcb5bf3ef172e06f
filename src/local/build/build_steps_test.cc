/*
 * Runs CheckRelease against releases built in a scratch tree, with real child processes, and
 * compares the returned error text and the collected log lines with what each release should give.
 * The fixture owns the tree, the process runtime and the log; its Check helper empties the log, so
 * assertions see the latest check alone. Small shell scripts take the interpreter's place where a
 * test must control what the child prints or how long it lives. The rest covers FindOnPath, the
 * argument lists of InstanceCommand by executing them, and the JSON form of a descriptor in both
 * directions.
 */
#include "local/build/build_steps.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/scoped_env.h"
#include "base/testing/scratch_tree.h"
#include "local/run/process_runtime.h"

namespace vorn::local {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Paths are relative to `root` and kept in a set, so two listings compare equal whatever order the
// folder is walked in. It holds names, not contents.
std::set<std::string> Listing(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.insert(e.path().lexically_relative(root).string());
  }
  return out;
}

// An unset PATH gives null, from which a std::string must not be built, so it becomes the empty
// string.
std::string PathVariable() {
  const char* p = std::getenv("PATH");
  return p != nullptr ? p : "";
}

// A release folder in a scratch tree, and what a check of it logs. The
// checks' children run on a process runtime as the builder's do: as root,
// as the app's own user, who must be able to reach the fake interpreters
// of the scratch tree.
class CheckReleaseTest : public ::testing::Test {
 protected:
  // Opens the root of the tree to other users: without search permission there, no path below it
  // could be reached, whatever mode the files themselves have.
  CheckReleaseTest() { ::chmod(tree_.root().c_str(), 0755); }

  std::string Release() const { return tree_.Path("release"); }

  // The example app, copied in as the release.
  void CopyExample() {
    // The recursive copy throws when a file is already there, so a test that copies the example
    // more than once must remove the release folder first.
    fs::copy(std::string(VORNADM_SOURCE_DIR) + "/examples/hello", Release(),
             fs::copy_options::recursive);
  }

  // The python3 of this machine, the system's first as vorn-local takes
  // it (another user may not reach one under root's home); empty (and the
  // test skipped) without one.
  std::string Python() {
    if (::access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
    return FindOnPath("python3", PathVariable());
  }

  // The pointer leads into this fixture, so the result must not outlive the test. The app name is
  // the one the descriptors below use; the memory limit is 512 << 20 = 536870912 bytes.
  CheckChildren Children() {
    return {&runtime_, "app", {.cpus = 1, .memory_bytes = 512 << 20}};
  }

  std::string Check(const Descriptor& d, const std::string& interpreter,
                    const std::atomic<bool>* cancel = nullptr) {
    // A test that checks several releases in a loop is left with the log of the last one only.
    lines_.clear();
    // Each view is copied into a string of its own, because the lines are read after the check has
    // returned. No lock guards the vector: the checking thread only waits while another thread
    // logs.
    return CheckRelease(
        d, Release(), interpreter, Children(),
        [this](std::string_view line) { lines_.emplace_back(line); }, cancel);
  }

  // An executable shell script in the scratch tree, standing in for an
  // interpreter.
  std::string FakeInterpreter(const std::string& body) {
    // There is one path for the script, so a test works with a single fake at a time. Mode 0755
    // lets the app's user run it too.
    tree_.File("bin/fake-python3", "#!/bin/sh\n" + body, 0755);
    return tree_.Path("bin/fake-python3");
  }

  // The fields are filled by position: name, description, runtime, entry, command, port. Here the
  // command stays empty; in Command below it is the entry.
  static Descriptor Python3(std::string entry) {
    return {"app", "", "python3", std::move(entry), "", 8080};
  }
  static Descriptor Command(std::string command) {
    return {"app", "", "command", "", std::move(command), 8080};
  }

  vorn::testing::ScratchTree tree_;
  std::vector<std::string> lines_;
  // The options are set one by one in a lambda that is called on the spot. As the last member, the
  // runtime is destroyed before the log and the tree that its children use.
  ProcessRuntime runtime_{[] {
    ProcessRuntimeOptions o;
    // Every app gets the same user id, which TheChildGetsNothingButItsPipes expects to see from
    // `id -u` when run as root.
    o.host_id_of = [](const std::string&) -> Result<uint32_t> {
      return 2100000011;
    };
    // The process id keeps two test processes running at the same time out of each other's scope.
    o.cgroup_scope = "vorn-local-build-test-" + std::to_string(::getpid());
    return o;
  }()};
};

TEST_F(CheckReleaseTest, TheExampleAppPassesAndNothingIsWritten) {
  const std::string python = Python();
  // GTEST_SKIP returns from the function it stands in, so it has to be in the test body and not in
  // Python().
  if (python.empty()) GTEST_SKIP() << "no python3 on PATH";
  CopyExample();
  // Taken before the check, so that any file the compiling left behind shows up as a difference.
  const std::set<std::string> before = Listing(Release());
  EXPECT_EQ(Check(Python3("src/app.py"), python), "");
  EXPECT_THAT(lines_, Contains("runtime: python3"));
  // The match stops after "Python 3." because the minor version depends on the machine.
  EXPECT_THAT(lines_,
              Contains(StartsWith("python3: " + python + " (Python 3.")));
  EXPECT_THAT(lines_, Contains("entry: src/app.py"));
  EXPECT_THAT(lines_, Contains("compiled 1 file"));
  // No __pycache__ or anything else.
  EXPECT_EQ(Listing(Release()), before);
}

TEST_F(CheckReleaseTest, RefusesAPythonReleaseThatCannotRun) {
  const std::string python = Python();
  if (python.empty()) GTEST_SKIP() << "no python3 on PATH";
  struct Case {
    std::string what;
    // Runs after the example has been copied, so a case only adds or replaces what makes its
    // release bad.
    std::function<void(vorn::testing::ScratchTree&)> make;
    std::string entry;
    std::string error;
    std::string log_line;  // a line the log must hold, when not empty
  };
  const std::vector<Case> cases = {
      {"missing entry", [](auto&) {}, "src/main.py",
       "entry src/main.py is not in the release", ""},
      {"entry that is a folder", [](auto& t) { t.Dir("release/src/pkg"); },
       "src/pkg", "entry src/pkg is not a regular file", ""},
      {"entry through a link that leads out",
       [](auto& t) {
         // The target exists and is a regular file, so its place outside the release is the only
         // thing left to refuse.
         t.File("elsewhere.py", "print(1)\n");
         t.Link("release/main.py", t.Path("elsewhere.py"));
       },
       "main.py", "entry main.py leads outside the release", ""},
      {"syntax error",
       [](auto& t) {
         t.File("release/src/lib/bad.py", "import os\n\ndef f(:\n");
       },
       "src/app.py", "syntax error in src/lib/bad.py line 3",
       "src/lib/bad.py:3: SyntaxError: "},
      {"indentation error",
       [](auto& t) { t.File("release/src/app.py", "if True:\nprint(1)\n"); },
       "src/app.py", "syntax error in src/app.py line 2",
       "src/app.py:2: IndentationError: "},
      {"two failures",
       [](auto& t) {
         t.File("release/a.py", "(\n");
         t.File("release/b.py", "x = 1\ny = = 2\n");
       },
       "src/app.py", "syntax error in a.py line 1 and 1 more failure",
       "b.py:2: SyntaxError: invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, the broken files of one case would carry over into the next, and the copy
    // would fail on files already there.
    fs::remove_all(Release());
    CopyExample();
    c.make(tree_);
    EXPECT_EQ(Check(Python3(c.entry), python), c.error);
    if (!c.log_line.empty()) {
      // Only the start is compared, since the wording of Python's own message differs between
      // versions.
      EXPECT_THAT(lines_, Contains(StartsWith(c.log_line)));
    }
    // Checked for failing releases as well: a compile that stops with errors must leave no cache
    // folder either.
    EXPECT_FALSE(fs::exists(Release() + "/src/__pycache__"));
  }
}

TEST_F(CheckReleaseTest, RefusesAnInterpreterThatIsNotThere) {
  CopyExample();
  tree_.File("not-executable", "#!/bin/sh\n", 0644);
  struct Case {
    std::string interpreter;
    std::string error;
  };
  // The example is sound, so only the interpreter can be at fault. The fake of the last case exits
  // with 3 whatever its arguments, and that status must appear in the error.
  const std::vector<Case> cases = {
      {"", "python3: no interpreter found on PATH"},
      {"/nonexistent/python3",
       "python3: interpreter /nonexistent/python3 not found"},
      {"python3", "python3: interpreter python3 is not an absolute path"},
      {tree_.Path("not-executable"), "python3: interpreter " +
                                         tree_.Path("not-executable") +
                                         " is not executable"},
      {FakeInterpreter("echo broken >&2; exit 3\n"),
       "python3: interpreter " + tree_.Path("bin/fake-python3") +
           " does not run (exit 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interpreter);
    EXPECT_EQ(Check(Python3("src/app.py"), c.interpreter), c.error);
  }
}

TEST_F(CheckReleaseTest, ChecksTheProgramOfACommand) {
  tree_.File("release/server", "#!/bin/sh\n", 0755);
  tree_.File("release/bin/run", "#!/bin/sh\n", 0644);
  tree_.File("outside-server", "#!/bin/sh\n", 0755);
  // The target is executable and regular, so `./out` can be refused only for where it leads;
  // `current` is a link too, but stays inside and passes.
  tree_.Link("release/out", tree_.Path("outside-server"));
  tree_.Link("release/current", "server");
  struct Case {
    std::string command;
    std::string error;
  };
  // In "  PORT=1 LANG=C ./server" the blanks and both assignments are skipped and ./server is
  // checked. For "python3 -m ..." and "exec /usr/bin/env" the first word has no slash, so it is no
  // path into the release and passes.
  const std::vector<Case> cases = {
      {"./server --port $PORT", ""},
      {"  PORT=1 LANG=C ./server", ""},
      {"./current", ""},
      {"python3 -m http.server $PORT", ""},
      {"exec /usr/bin/env", ""},
      {"./missing", "command: ./missing is not in the release"},
      {"GREETING=hi ./missing --x", "command: ./missing is not in the release"},
      {"bin/run", "command: bin/run is not executable"},
      {"./bin", "command: ./bin is not a regular file"},
      {"./out", "command: ./out leads outside the release"},
      {"../outside-server",
       "command: ../outside-server leads outside the release"},
      {" \t ", "command is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // The interpreter is empty on purpose: a command release must pass without one.
    EXPECT_EQ(Check(Command(c.command), ""), c.error);
  }
  // Checked again because the log now holds only the blank command, the last case of the loop.
  Check(Command("./server --port $PORT"), "");
  EXPECT_THAT(
      lines_,
      Contains("command: ./server is an executable file of the release"));
  Check(Command("python3 -m http.server"), "");
  EXPECT_THAT(lines_,
              Contains(HasSubstr("python3 is not a file of the release")));
}

// The child sees its pipes and /dev/null and no other descriptor, two
// variables, the release as its folder and a process group of its own.
TEST_F(CheckReleaseTest, TheChildGetsNothingButItsPipes) {
  CopyExample();
  // The script is run twice: once with --version, which must answer and leave early, and once for
  // the compiling, where it reports its surroundings. `cat` returns at once only if standard input
  // is at its end, and field 5 of /proc/PID/stat is the process group.
  const std::string fake = FakeInterpreter(
      "if [ \"$1\" = --version ]; then echo 'Python 3.99.0'; exit 0; fi\n"
      "echo \"fd77=$([ -e /proc/$$/fd/77 ] && echo open || echo closed)\"\n"
      "echo \"secret=${VORN_TEST_SECRET:-unset}\"\n"
      "echo \"path=$PATH\"\n"
      "echo \"lang=$LANG\"\n"
      "echo \"stdin=$(cat)\"\n"
      "echo \"cwd=$(pwd -P)\"\n"
      "echo \"uid=$(id -u)\"\n"
      "echo \"pgrp=$(cut -d' ' -f5 /proc/$$/stat) pid=$$\"\n"
      "echo 'to standard error' >&2\n"
      "echo 'compiled 0 files'\n");
  // Declared outside the block so that the result outlives the temporary variable and descriptor
  // 77.
  std::string error;
  {
    vorn::testing::ScopedEnv secret{{"VORN_TEST_SECRET", "1"}};
    const int file = ::open(fake.c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    // dup2 does not carry over a close-on-exec flag, so 77 stays open across an exec unless the
    // runtime closes it for the child.
    ASSERT_EQ(::dup2(file, 77), 77);  // inheritable: no O_CLOEXEC
    ::close(file);
    error = Check(Python3("src/app.py"), fake);
    ::close(77);
  }

  EXPECT_EQ(error, "");
  EXPECT_THAT(lines_, Contains("python3: " + fake + " (Python 3.99.0)"));
  EXPECT_THAT(lines_, Contains("fd77=closed"));
  EXPECT_THAT(lines_, Contains("secret=unset"));
  EXPECT_THAT(lines_, Contains("path=/usr/local/bin:/usr/bin:/bin"));
  EXPECT_THAT(lines_, Contains("lang=C.UTF-8"));
  EXPECT_THAT(lines_, Contains("stdin="));
  // As root, the release where the app's instances see it.
  EXPECT_THAT(lines_,
              Contains("cwd=" + (::geteuid() == 0
                                     ? ReleaseMountPoint("app")
                                     : fs::canonical(Release()).string())));
  // Without root the child cannot change its user, so there is no fixed id to expect.
  if (::geteuid() == 0) {
    EXPECT_THAT(lines_, Contains("uid=2100000011"));
  }
  EXPECT_THAT(lines_, Contains("to standard error"));
  std::string group;
  for (const std::string& l : lines_) {
    if (l.rfind("pgrp=", 0) == 0) group = l;
  }
  // The starting values differ, so numbers that were never parsed could not pass as equal.
  int pgrp = 0, pid = -1;
  ASSERT_EQ(std::sscanf(group.c_str(), "pgrp=%d pid=%d", &pgrp, &pid), 2)
      << group;
  // A process whose group id equals its own id leads that group, so it is not in the group of this
  // test.
  EXPECT_EQ(pgrp, pid);
}

// True once `pid` is gone or a zombie nobody has collected yet.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The command name stands in parentheses and may itself hold blanks or a ")", so the search is
  // for the last one. In "12 (sh) Z 1" it is at index 6 and the state letter at index 8.
  const size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 &&
         line[close + 2] == 'Z';
}

TEST_F(CheckReleaseTest, CancelKillsTheChildAndItsGroup) {
  CopyExample();
  {
    SCOPED_TRACE("cancelled before it starts");
    const std::atomic<bool> cancel{true};
    // The interpreter does not exist, which would be an error of its own; "cancelled" shows that
    // the flag is looked at first.
    EXPECT_EQ(Check(Python3("src/app.py"), "/nonexistent", &cancel),
              "cancelled");
  }
  // The fake compiles forever in a process of the child's group.
  const std::string fake = FakeInterpreter(
      "if [ \"$1\" = --version ]; then echo 'Python 3.99.0'; exit 0; fi\n"
      "sleep 1000 &\n"
      "echo \"sleeper $!\"\n"
      "wait\n");
  // Atomic because the log callback may set it on the runtime's thread while the checking thread
  // polls it.
  std::atomic<bool> cancel{false};
  pid_t sleeper = 0;
  // Ends a surviving sleeper even when an ASSERT leaves the test early. It holds a reference
  // because the id is known only later, and the test for > 0 matters: kill with 0 would signal
  // this test's own group.
  struct Reaper {
    pid_t& pid;
    ~Reaper() {
      if (pid > 0 && !Ended(pid)) ::kill(pid, SIGKILL);
    }
  } reaper{sleeper};
  // Calls CheckRelease directly, since the callback has to raise the flag instead of collecting
  // lines.
  const std::string error = CheckRelease(
      Python3("src/app.py"), Release(), fake, Children(),
      [&](std::string_view line) {
        if (line.rfind("sleeper ", 0) == 0) {
          // The prefix is 8 characters long, so "sleeper 4321" gives 4321. The id is stored before
          // the flag is raised, so the cancel cannot come before the sleeper is known.
          sleeper = std::atoi(std::string(line.substr(8)).c_str());
          cancel = true;
        }
      },
      &cancel);
  EXPECT_EQ(error, "cancelled");
  ASSERT_GT(sleeper, 0);
  // A killed process does not vanish at once, so this polls for up to 1000 × 10 ms = 10 seconds.
  for (int i = 0; i < 1000 && !Ended(sleeper); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(Ended(sleeper));
}

TEST(FindOnPathTest, TakesTheFirstExecutableFileInAnAbsoluteFolder) {
  vorn::testing::ScratchTree t;
  t.File("plain/prog", "", 0644);
  t.Dir("folder/prog");
  t.File("good/prog", "#!/bin/sh\n", 0755);
  t.File("later/prog", "#!/bin/sh\n", 0755);
  t.File("rel/prog", "#!/bin/sh\n", 0755);
  // In order: a relative entry, an empty one, a file without the executable bit, a folder named
  // prog, the match, and a later match that must lose. The trailing slash on the match must not
  // end up doubled in the result.
  const std::string path = "relative/dir::" + t.Path("plain") + ":" +
                           t.Path("folder") + ":" + t.Path("good") +
                           "/:" + t.Path("later");
  EXPECT_EQ(FindOnPath("prog", path), t.Path("good") + "/prog");
  EXPECT_EQ(FindOnPath("prog", t.Path("plain")), "");
  EXPECT_EQ(FindOnPath("missing", path), "");
  EXPECT_EQ(FindOnPath("", path), "");
  // The file exists below this folder; the name is refused because it holds a slash.
  EXPECT_EQ(FindOnPath("good/prog", t.root()), "");
  EXPECT_EQ(FindOnPath("sh", "/bin"), "/bin/sh");
}

// What `argv` prints when run in `dir`, through a pipe.
std::string RunIn(const std::string& dir,
                  const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    // The pointers lead into the strings of `argv`, which stay alive until execv replaces the
    // process.
    for (const std::string& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so the first argument must be a path to the program.
    execv(args[0], args.data());
    // Reached only when execv fails. _exit ends the child without running the exit handlers or
    // flushing the buffers it shares in copy with the test process.
    _exit(127);
  }
  // While the parent held its own write end open, the read loop below would never see the end of
  // the output.
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n = 0;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(fds[0]);
  int status = 0;
  // Collects the child so that no zombie stays. The status is not looked at: a failed run shows up
  // as output that does not match.
  waitpid(pid, &status, 0);
  return out;
}

// A python3 entry runs as a script would, by its path relative to the
// release: a sibling module imports, __name__ is __main__, argv[0] is the
// entry. A command goes through the shell in the release folder.
TEST_F(CheckReleaseTest, InstanceCommandRunsTheEntryFromTheReleaseFolder) {
  // The import works although the working folder is the release, because Python puts the script's
  // own folder, src, first on its module path.
  tree_.File("release/src/app.py",
             "import helper, sys\nprint(__name__, helper.WORD, sys.argv)\n");
  tree_.File("release/src/helper.py", "WORD = 'ok'\n");
  const std::string python = Python();
  if (python.empty()) GTEST_SKIP() << "no python3 on PATH";
  EXPECT_EQ(RunIn(Release(), InstanceCommand(Python3("src/app.py"), python)),
            "__main__ ok ['src/app.py']\n");
  // The pipe has a meaning only to a shell, so the output shows that the command went through one.
  EXPECT_EQ(RunIn(Release(), InstanceCommand({"a", "", "command", "",
                                              "ls src | head -1", 8080},
                                             python)),
            "app.py\n");
  // A runtime that is neither python3 nor command gives an empty argument list instead of a guess.
  EXPECT_THAT(InstanceCommand({"a", "", "ruby", "", "", 8080}, "/x"),
              ::testing::IsEmpty());
}

TEST(RunPlanTest, RoundTripsADescriptor) {
  // The quotes and the line break must survive JSON escaping, and 65535 is the highest port that
  // is accepted.
  const std::vector<Descriptor> cases = {
      {"hello", "A greeting, \"quoted\"\nand two lines", "python3",
       "src/app.py", "", 8080},
      {"svc", "", "command", "", "PORT=1 ./server --x 'y'", 65535},
  };
  for (const Descriptor& d : cases) {
    SCOPED_TRACE(d.name);
    const std::string json = RunPlanJson(d);
    vorn::Result<Descriptor> back = RunPlanFromJson(json);
    // Stops the test here, as the fields of a plan that failed to decode say nothing.
    ASSERT_TRUE(back.ok()) << back.err.Text() << " in " << json;
    EXPECT_EQ(back.value.name, d.name);
    EXPECT_EQ(back.value.description, d.description);
    EXPECT_EQ(back.value.runtime, d.runtime);
    EXPECT_EQ(back.value.entry, d.entry);
    EXPECT_EQ(back.value.command, d.command);
    EXPECT_EQ(back.value.port, d.port);
  }
}

TEST(RunPlanTest, RefusesAPlanThatDoesNotDecode) {
  struct Case {
    std::string json;
    std::string error;
  };
  // The cases go from text that is no JSON, through values of the wrong type, to well-formed plans
  // that break a rule, such as port 70000 above the limit of 65535. A port given as the string
  // "80" is refused, not converted.
  const std::vector<Case> cases = {
      {"", "invalid run settings: invalid JSON: "},
      {"{\"runtime\": \"command\", ", "invalid run settings: invalid JSON: "},
      {"[]", "invalid run settings: json: cannot decode array"},
      {"{\"runtime\": \"python3\", \"entry\": \"a.py\", \"port\": \"80\"}",
       "invalid run settings: json: cannot decode string into member port"},
      {"{\"runtime\": 3}", "invalid run settings: json: cannot decode number"},
      {"{\"name\": \"x\"}", "invalid run settings: runtime is missing"},
      {"{\"runtime\": \"ruby\"}",
       "invalid run settings: unknown runtime \"ruby\""},
      {"{\"runtime\": \"python3\"}",
       "invalid run settings: entry is missing for runtime python3"},
      {"{\"runtime\": \"command\", \"command\": \"x\", \"port\": 70000}",
       "invalid run settings: port must be an integer from 1 to 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    vorn::Result<Descriptor> got = RunPlanFromJson(c.json);
    // Compares the beginning only, so the JSON parser's own details may follow.
    EXPECT_THAT(got.err.Text(), StartsWith(c.error));
  }
  // Keys of later versions are passed over.
  EXPECT_TRUE(RunPlanFromJson("{\"runtime\": \"command\", \"command\": \"x\", "
                              "\"memory\": 3}")
                  .ok());
}

}  // namespace
}  // namespace vorn::local
