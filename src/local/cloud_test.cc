// Black-box tests of vorn-local as a cloud: the real vorn-local builds what
// the real vornadm uploads, runs the production version as real processes
// (or containers), keeps what they print in its run log and forwards its
// apps address to them. What the tests check of an instance they read from
// the system (/proc), never from vorn-local's own account of it; time in
// the run log passes by moving vorn-local's clock.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "codec/codec.h"
#include "local/run/cgroups.h"
#include "local/run/engine_client.h"
#include "local/state/host_ids.h"
#include "local/testing/local_cloud.h"
#include "local/testing/proc.h"
#include "local/testing/test_app.h"
#include "tests/harness.h"
#include "tests/in_process.h"

#ifndef VORN_TEST_APP
#error "VORN_TEST_APP must name the test app"
#endif

namespace vorn::local {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using testing::HashOf;
using ::testing::HasSubstr;
using testing::kIdleApp;
using testing::kListenOnPort;
using testing::LocalPushTest;
using testing::LocalTest;
using ::testing::MatchesRegex;
using ::testing::Not;

// ---- The system's view of processes -------------------------------------

// Checks `done` every 50 ms until it holds; false when it still did not
// after `bound`. The bound is a safety limit against a hang, not a time the
// behaviour is held to.
bool Eventually(const std::function<bool()>& done,
                std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fields of /proc/<pid>/stat after the command name: state, ppid,
// process group, ...; empty when the process is gone.
std::vector<std::string> StatFields(pid_t pid) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream in(stat.substr(close + 1));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

// A process that exists and is not a zombie.
bool Alive(pid_t pid) {
  const std::vector<std::string> f = StatFields(pid);
  return !f.empty() && f[0] != "Z";
}

// The live processes of process group `pgid`.
std::vector<pid_t> GroupMembers(pid_t pgid) {
  std::vector<pid_t> members;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const std::vector<std::string> f = StatFields(pid);
    if (f.size() > 2 && f[0] != "Z" && f[2] == std::to_string(pgid)) {
      members.push_back(pid);
    }
  }
  return members;
}

// The real user id of a process, -1 when it is gone.
int64_t RealUid(pid_t pid) {
  std::istringstream status(
      ReadText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0) return std::stoll(line.substr(4));
  }
  return -1;
}

// ---- The run log ---------------------------------------------------------

// One "instance N started|restarted, version V, pid P, port Q" line.
struct Launch {
  int64_t idx;
  int64_t version;
  pid_t pid;
};

std::vector<Launch> Launches(const std::string& log) {
  static const std::regex kLine(
      "instance ([0-9]+) (started|restarted), version ([0-9]+), pid "
      "([0-9]+), port [0-9]+");
  std::vector<Launch> out;
  for (std::sregex_iterator it(log.begin(), log.end(), kLine), end; it != end;
       ++it) {
    out.push_back({std::stoll((*it)[1]), std::stoll((*it)[3]),
                   static_cast<pid_t>(std::stol((*it)[4]))});
  }
  return out;
}

// The lines of `text` that hold `part`.
std::vector<std::string> LinesWith(const std::string& text,
                                   const std::string& part) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

// The seconds of a run-log line's "YYYY-MM-DD HH:MM:SS" stamp (UTC).
int64_t StampOf(const std::string& line) {
  std::tm tm{};
  if (strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) return -1;
  return static_cast<int64_t>(timegm(&tm));
}

// A minute as the log service takes it: 12 digits and the zone, UTC.
std::string LogMinute(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M", &tm);
  return std::string(buf) + "P0000";
}

// ---- Source folders ------------------------------------------------------

// The test app copied into `src` as ./vorn_test_app, with a vorn.yaml that
// runs it.
void WriteTestApp(const harness::TempDir& src) {
  src.WriteFile("vorn.yaml",
                "runtime: command\ncommand: exec ./vorn_test_app\n");
  src.WriteFile("vorn_test_app", ReadText(VORN_TEST_APP), 0755);
}

// The vorn-local tests of this file: what an app needs to run, and the
// instances' processes as the run log names them.
class CloudTest : public LocalTest {
 protected:
  // Registers `app` (with `reg_flags`), builds `src` as its version 1 and
  // makes that the production version.
  void Deploy(const std::string& app, const harness::TempDir& src,
              std::vector<std::string> reg_flags = {}) {
    std::vector<std::string> reg{"reg", app};
    reg.insert(reg.end(), reg_flags.begin(), reg_flags.end());
    harness::RunResult r = Vornadm(reg);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = Vornadm({"build", app, "-f", src.path()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_THAT(WaitForBuild(app), HasSubstr("state: build success"))
        << Vornadm({"log", app, "-b", "-v", "1"}).out;
    r = Vornadm({"version", app, "-c", "-v", "1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Deploys the test app beside `command` (run by the shell) with the
  // variables `env` ("KEY=value") and asks for one instance of it.
  void RunOneInstance(const std::string& app, const std::string& command,
                      const std::vector<std::string>& env) {
    harness::TempDir src;
    WriteTestApp(src);
    src.WriteFile("vorn.yaml", "runtime: command\ncommand: " + command + "\n");
    ASSERT_NO_FATAL_FAILURE(Deploy(app, src));
    for (const std::string& kv : env) {
      ASSERT_EQ(Vornadm({"env", app, "-s", "-v", kv}).exit_code, 0);
    }
    ASSERT_EQ(Vornadm({"resize", app, "-n", "1"}).exit_code, 0);
  }

  // The pid of the newest start of instance `idx` once it is not one of
  // `old`; 0 when none came.
  // The process vorn-local started for instance `idx` of `app`, found by
  // its environment rather than by its launch line, which an instance that
  // floods its log pushes out of the kept log at once; 0 once none shows
  // up (a bound on the polling).
  pid_t WaitForInstanceProcess(const std::string& app, int64_t idx) {
    const std::string parent = std::to_string(service_->pid());
    pid_t found = 0;
    Eventually([&] {
      for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
          continue;
        }
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        const std::vector<std::string> f = StatFields(pid);
        if (f.size() < 2 || f[1] != parent) continue;
        std::map<std::string, std::string> env = testing::ProcEnviron(pid);
        if (env["VORN_APP"] == app &&
            env["VORN_INSTANCE"] == std::to_string(idx)) {
          found = pid;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  pid_t WaitForNewPid(const std::string& app, int64_t idx,
                      const std::set<pid_t>& old = {}) {
    pid_t pid = 0;
    Eventually([&] {
      for (const Launch& l : Launches(RunLog(app))) {
        if (l.idx == idx) pid = l.pid;
      }
      return pid != 0 && old.count(pid) == 0;
    });
    return old.count(pid) == 0 ? pid : 0;
  }
};

// ---- Builds --------------------------------------------------------------

TEST_F(CloudTest, BuildOutcomeAndItsLogFollowTheUploadedFolder) {
  Start();
  PasswordLogin();
  struct File {
    const char* path;
    std::string text;
    int mode = 0644;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    const char* state;
    std::vector<std::string> log;  // each a part of the build log
  };
  const Case cases[] = {
      {"good python3 app",
       {{"vorn.yaml", "runtime: python3\nentry: src/app.py\n"},
        {"src/app.py", "import time\nprint('up')\n"},
        {"src/lib/util.py", "def f():\n    return 1\n"}},
       "build success",
       {" unpacked 3 files, 2 folders and 0 links",
        "vorn.yaml: name bapp1, runtime python3, entry src/app.py, port 8080",
        "build success"}},
      {"good command app",
       {{"vorn.yaml",
         "runtime: command\ncommand: ./serve --quiet\nport: 9000\n"},
        {"serve", "#!/bin/sh\nexec sleep 600\n", 0755}},
       "build success",
       {"vorn.yaml: name bapp2, runtime command, command ./serve --quiet, "
        "port 9000",
        "build success"}},
      {"vorn.yaml that is not YAML",
       {{"vorn.yaml", "runtime: python3\nentry: [app.py\n"},
        {"app.py", "print(1)\n"}},
       "build failed",
       {"error: invalid vorn.yaml: line 3", "build failed"}},
      {"vorn.yaml with a field it does not know",
       {{"vorn.yaml",
         "runtime: command\ncommand: exec sleep 1\ncolour: red\n"}},
       "build failed",
       {"error: invalid vorn.yaml: line 3: ", "colour", "build failed"}},
      {"python3 entry missing",
       {{"vorn.yaml", "runtime: python3\nentry: main.py\n"},
        {"app.py", "print(1)\n"}},
       "build failed",
       {"error: entry main.py ", "build failed"}},
      {"python3 source with a syntax error",
       {{"vorn.yaml", "runtime: python3\nentry: app.py\n"},
        {"app.py", "import lib.bad\n"},
        {"lib/bad.py", "x = 1\n\ndef f(:\n    pass\n"}},
       "build failed",
       {"error: syntax error in lib/bad.py line 3", "build failed"}},
      {"command program not executable",
       {{"vorn.yaml", "runtime: command\ncommand: ./serve\n"},
        {"serve", "#!/bin/sh\nexec sleep 600\n"}},
       "build failed",
       {"error: command: ./serve is not executable", "build failed"}},
      {"command program missing",
       {{"vorn.yaml", "runtime: command\ncommand: ./server -v\n"}},
       "build failed",
       {"./server", "build failed"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string app = "bapp" + std::to_string(++n);
    ASSERT_EQ(Vornadm({"reg", app}).exit_code, 0);
    harness::TempDir src;
    for (const File& f : c.files) src.WriteFile(f.path, f.text, f.mode);
    harness::RunResult r = Vornadm({"build", app, "-f", src.path()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(WaitForBuild(app),
                HasSubstr("version: 1\nstate: " + std::string(c.state) + "\n"));
    const std::string log = Vornadm({"log", app, "-b", "-v", "1"}).out;
    for (const std::string& part : c.log) EXPECT_THAT(log, HasSubstr(part));
    const std::string release = data_.path() + "/data/releases/" + app + "/1";
    if (std::string(c.state) == "build failed") {
      // A failed build leaves no release behind.
      EXPECT_FALSE(std::filesystem::exists(release));
      continue;
    }
    // The checks wrote nothing into the release (no bytecode beside the
    // sources): it holds what was uploaded, no more.
    std::set<std::string> held;
    for (const auto& e :
         std::filesystem::recursive_directory_iterator(release)) {
      if (!e.is_directory()) {
        held.insert(std::filesystem::relative(e.path(), release).string());
      }
    }
    std::set<std::string> uploaded;
    for (const File& f : c.files) uploaded.insert(f.path);
    EXPECT_EQ(held, uploaded);
  }
}

// A tar archive of `entries`, made as a hostile client would.
struct TarEntry {
  enum Kind { kFile, kSymlink, kHardlink, kCharDevice } kind;
  std::string name;
  std::string data;  // a file's content, a link's target
};

std::string Tar(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* sink, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(sink)->append(static_cast<const char*>(buf),
                                                n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, 0644);
    if (e.kind == TarEntry::kFile) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    } else if (e.kind == TarEntry::kSymlink) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.data.c_str());
    } else if (e.kind == TarEntry::kHardlink) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.data.c_str());
    } else {
      // /dev/null's numbers: a device a release must never hold.
      archive_entry_set_filetype(entry, AE_IFCHR);
      archive_entry_set_rdevmajor(entry, 1);
      archive_entry_set_rdevminor(entry, 3);
    }
    archive_write_header(a, entry);
    if (e.kind == TarEntry::kFile) {
      archive_write_data(a, e.data.data(), e.data.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

TEST_F(CloudTest, HostileArchiveFailsItsBuildAndWritesNothingOutside) {
  Start();
  PasswordLogin();
  ASSERT_EQ(Vornadm({"reg", "hostile"}).exit_code, 0);
  // Beside the data folder, where a release (data/releases/hostile/N) is
  // reached by four steps up.
  const std::string sentinel = data_.path() + "/sentinel";
  std::filesystem::create_directory(sentinel);
  const std::string yaml = "runtime: command\ncommand: exec sleep 600\n";
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::string why;  // in the build log
  };
  const Case cases[] = {
      {"a name one step up",
       {{TarEntry::kFile, "vorn.yaml", yaml},
        {TarEntry::kFile, "../escape", "out"}},
       "cannot unpack the source archive: entry \"../escape\": leads "
       "outside the release"},
      {"a name up into the sentinel",
       {{TarEntry::kFile, "vorn.yaml", yaml},
        {TarEntry::kFile, "a/../../../../../sentinel/escape", "out"}},
       "leads outside the release"},
      {"a symlink up to the sentinel, then a file through it",
       {{TarEntry::kFile, "vorn.yaml", yaml},
        {TarEntry::kSymlink, "out", "../../../../sentinel"},
        {TarEntry::kFile, "out/planted", "out"}},
       "cannot unpack the source archive: entry \"out\": link leads outside "
       "the release"},
      {"a symlink to the sentinel's absolute path, then a file through it",
       {{TarEntry::kFile, "vorn.yaml", yaml},
        {TarEntry::kSymlink, "abs", sentinel},
        {TarEntry::kFile, "abs/planted", "out"}},
       "link to an absolute path"},
      {"a symlink that climbs inside first, then a file through it",
       {{TarEntry::kFile, "vorn.yaml", yaml},
        {TarEntry::kFile, "d/keep", "in"},
        {TarEntry::kSymlink, "d/up", "../.."},
        {TarEntry::kFile, "d/up/planted", "out"}},
       "link leads outside the release"},
      {"a hard link to a file outside",
       {{TarEntry::kFile, "vorn.yaml", yaml},
        {TarEntry::kHardlink, "hard", "../../../../hosts.json"}},
       "hard link to \"../../../../hosts.json\""},
      {"a character device",
       {{TarEntry::kFile, "vorn.yaml", yaml},
        {TarEntry::kCharDevice, "escape", ""}},
       "entry \"escape\": character devices are not unpacked"},
  };
  int version = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++version;
    const auto [token, key] = IssueUpload("hostile");
    ASSERT_FALSE(token.empty());
    httplib::MultipartFormDataItems form{
        {"token", token, "", ""},
        {"key", key, "", ""},
        {"file", Tar(c.entries), "k.tar", "application/octet-stream"}};
    auto uploaded = Client("up").Post("/", form);
    ASSERT_TRUE(uploaded);
    ASSERT_EQ(uploaded->status, 200) << uploaded->body;
    EXPECT_THAT(WaitForBuild("hostile"),
                HasSubstr("version: " + std::to_string(version) +
                          "\nstate: build failed\n"));
    const std::string log =
        Vornadm({"log", "hostile", "-b", "-v", std::to_string(version)}).out;
    EXPECT_THAT(log, HasSubstr(c.why));
    EXPECT_THAT(log, HasSubstr("build failed"));
  }
  EXPECT_TRUE(std::filesystem::is_empty(sentinel));
  // Nothing the archives named is anywhere: not beside the release, not in
  // the data folder, not beside it.
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(data_.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_NE(name, "escape") << e.path();
    EXPECT_NE(name, "planted") << e.path();
    EXPECT_NE(name, "hard") << e.path();
  }
  EXPECT_TRUE(
      std::filesystem::is_empty(data_.path() + "/data/releases/hostile"))
      << "a failed build left its release";
}

// ---- Instances as processes ---------------------------------------------

TEST_F(CloudTest, InstanceCommandsActOnRealProcesses) {
  Start();
  PasswordLogin();
  harness::TempDir src;
  src.WriteFile("vorn.yaml", kIdleApp);
  ASSERT_NO_FATAL_FAILURE(Deploy("procs", src));
  // Version 2 is there to be upgraded to later.
  ASSERT_EQ(Vornadm({"build", "procs", "-f", src.path()}).exit_code, 0);
  ASSERT_THAT(WaitForBuild("procs"),
              HasSubstr("version: 2\nstate: build success"));

  harness::RunResult r = Vornadm({"resize", "procs", "-n", "2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  pid_t one = WaitForNewPid("procs", 1);
  pid_t two = WaitForNewPid("procs", 2);
  ASSERT_NE(one, 0);
  ASSERT_NE(two, 0);
  EXPECT_NE(one, two);
  for (auto [idx, pid] : {std::pair{1, one}, std::pair{2, two}}) {
    SCOPED_TRACE(idx);
    EXPECT_TRUE(Alive(pid));
    std::map<std::string, std::string> env = testing::ProcEnviron(pid);
    EXPECT_EQ(env["VORN_INSTANCE"], std::to_string(idx));
    EXPECT_EQ(env["VORN_APP"], "procs");
    EXPECT_EQ(env["VORN_VERSION"], "1");
    EXPECT_THAT(env["PORT"], MatchesRegex("[1-9][0-9]*"));
    // Its own process group, so that a stop reaches everything it starts.
    EXPECT_EQ(StatFields(pid).at(2), std::to_string(pid));
    // As root, the app's user of its own: one for both instances, from
    // the apps' range, no account of the machine.
    if (geteuid() == 0) {
      EXPECT_GE(RealUid(pid), kFirstHostId);
      EXPECT_EQ(RealUid(pid), RealUid(one));
      EXPECT_EQ(getpwuid(static_cast<uid_t>(RealUid(pid))), nullptr);
      EXPECT_EQ(env["USER"], "vorn-procs");
    }
  }
  // Every folder from the data folder down to a release is private, and
  // the release is the app's user's.
  const std::string data = data_.path() + "/data";
  for (const std::string& dir :
       {data, data + "/releases", data + "/releases/procs",
        data + "/releases/procs/1"}) {
    SCOPED_TRACE(dir);
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    if (geteuid() == 0 && dir.back() == '1') {
      EXPECT_EQ(static_cast<int64_t>(st.st_uid), RealUid(one));
    }
  }

  r = Vornadm({"stop", "procs", "-i", "2"});
  EXPECT_THAT(r.out, HasSubstr("instance 2\tv1\tM0C1\t[state] Stopped\n"))
      << r.err;
  EXPECT_TRUE(Eventually([&] { return !Alive(two); }));
  EXPECT_TRUE(Alive(one));
  const std::string one_up_two_stopped =
      "instance 1\tv1\tM0C1\t\\[state\\] Running\t\\[uptime\\] [0-9:]+\n"
      "instance 2\tv1\tM0C1\t\\[state\\] Stopped\n";
  EXPECT_THAT(StateOnce("procs", one_up_two_stopped),
              MatchesRegex(one_up_two_stopped));

  r = Vornadm({"start", "procs", "-i", "2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const pid_t two_again = WaitForNewPid("procs", 2, {two});
  ASSERT_NE(two_again, 0);
  EXPECT_TRUE(Alive(two_again));
  EXPECT_EQ(testing::ProcEnviron(two_again)["VORN_INSTANCE"], "2");

  r = Vornadm({"restart", "procs"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const pid_t one_restarted = WaitForNewPid("procs", 1, {one});
  const pid_t two_restarted = WaitForNewPid("procs", 2, {two, two_again});
  ASSERT_NE(one_restarted, 0);
  ASSERT_NE(two_restarted, 0);
  EXPECT_TRUE(Eventually([&] { return !Alive(one) && !Alive(two_again); }));
  EXPECT_TRUE(Alive(one_restarted));
  EXPECT_TRUE(Alive(two_restarted));

  // The production version moves to 2; `upgrade` without -v asks for it.
  // As in the cloud, it restarts nothing: the instances go on with the
  // version they run, and show it, until their next start.
  ASSERT_EQ(Vornadm({"version", "procs", "-c", "-v", "2"}).exit_code, 0);
  const std::string both_v1 =
      "instance 1\tv1\tM0C1\t\\[state\\] Running\t\\[uptime\\] [0-9:]+\n"
      "instance 2\tv1\tM0C1\t\\[state\\] Running\t\\[uptime\\] [0-9:]+\n";
  ASSERT_THAT(StateOnce("procs", both_v1), MatchesRegex(both_v1));
  r = Vornadm({"upgrade", "procs"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out,
              MatchesRegex(both_v1 + "Please restart your instance\\(s\\) to "
                                     "enable the upgraded version.\n"))
      << r.err;
  EXPECT_THAT(State("procs"), MatchesRegex(both_v1));
  EXPECT_TRUE(Alive(one_restarted));
  EXPECT_TRUE(Alive(two_restarted));
  EXPECT_EQ(testing::ProcEnviron(one_restarted)["VORN_VERSION"], "1");
  r = Vornadm({"restart", "procs"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const pid_t one_v2 = WaitForNewPid("procs", 1, {one, one_restarted});
  const pid_t two_v2 =
      WaitForNewPid("procs", 2, {two, two_again, two_restarted});
  ASSERT_NE(one_v2, 0);
  ASSERT_NE(two_v2, 0);
  EXPECT_EQ(testing::ProcEnviron(one_v2)["VORN_VERSION"], "2");
  EXPECT_EQ(testing::ProcEnviron(two_v2)["VORN_VERSION"], "2");
  EXPECT_TRUE(Eventually(
      [&] { return !Alive(one_restarted) && !Alive(two_restarted); }));
  const std::string both_v2 =
      "instance 1\tv2\tM0C1\t\\[state\\] Running\t\\[uptime\\] [0-9:]+\n"
      "instance 2\tv2\tM0C1\t\\[state\\] Running\t\\[uptime\\] [0-9:]+\n";
  EXPECT_THAT(StateOnce("procs", both_v2), MatchesRegex(both_v2));

  // A changed variable waits for the next start.
  ASSERT_EQ(
      Vornadm({"env", "procs", "-s", "-v", "GREETING=hi there"}).exit_code, 0);
  EXPECT_TRUE(Alive(one_v2));
  EXPECT_EQ(testing::ProcEnviron(one_v2).count("GREETING"), 0u);
  ASSERT_EQ(Vornadm({"restart", "procs", "-i", "1"}).exit_code, 0);
  const pid_t one_env = WaitForNewPid("procs", 1, {one, one_restarted, one_v2});
  ASSERT_NE(one_env, 0);
  EXPECT_EQ(testing::ProcEnviron(one_env)["GREETING"], "hi there");
  EXPECT_EQ(testing::ProcEnviron(one_env)["VORN_VERSION"], "2");
  EXPECT_TRUE(Alive(two_v2));
  EXPECT_EQ(testing::ProcEnviron(two_v2).count("GREETING"), 0u);

  r = Vornadm({"resize", "procs", "-n", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Eventually([&] { return !Alive(two_v2); }));
  EXPECT_TRUE(Alive(one_env));
  const std::string one_v2_up =
      "instance 1\tv2\tM0C1\t\\[state\\] Running\t\\[uptime\\] [0-9:]+\n";
  EXPECT_THAT(StateOnce("procs", one_v2_up), MatchesRegex(one_v2_up));
  EXPECT_THAT(Vornadm({"info", "procs"}).out, HasSubstr("Instance num:\t 1\n"));
}

// An upgrade moves nothing at once: a running instance shows the version it
// runs, one its owner stopped the one it will start with, and stays
// stopped until started. A version that an instance runs or will start
// with is not removed, while the others of the same call are.
TEST_F(CloudTest, UpgradeLeavesAStoppedInstanceStopped) {
  Start();
  PasswordLogin();
  harness::TempDir src;
  src.WriteFile("vorn.yaml", kIdleApp);
  ASSERT_NO_FATAL_FAILURE(Deploy("parked", src));
  ASSERT_EQ(Vornadm({"build", "parked", "-f", src.path()}).exit_code, 0);
  ASSERT_THAT(WaitForBuild("parked"),
              HasSubstr("version: 2\nstate: build success"));
  ASSERT_EQ(Vornadm({"resize", "parked", "-n", "2"}).exit_code, 0);
  const pid_t first = WaitForNewPid("parked", 2);
  ASSERT_NE(first, 0);
  ASSERT_EQ(Vornadm({"stop", "parked", "-i", "2"}).exit_code, 0);
  ASSERT_EQ(Vornadm({"version", "parked", "-c", "-v", "2"}).exit_code, 0);
  ASSERT_EQ(Vornadm({"upgrade", "parked"}).exit_code, 0);
  EXPECT_THAT(State("parked"),
              MatchesRegex("instance 1\tv1\tM0C1\t\\[state\\] Running\t"
                           "\\[uptime\\] [0-9:]+\n"
                           "instance 2\tv2\tM0C1\t\\[state\\] Stopped\n"));

  ASSERT_EQ(Vornadm({"build", "parked", "-f", src.path()}).exit_code, 0);
  ASSERT_THAT(WaitForBuild("parked"),
              HasSubstr("version: 3\nstate: build success"));
  httplib::Result removed = Client("vornhub").Delete(
      "/v1/vorn/vorns/parked/version?versions=1&"
      "versions=3&versions=2",
      Bearer(Token()));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 200) << removed->body;
  EXPECT_EQ(nlohmann::json::parse(removed->body, nullptr, false),
            nlohmann::json::parse(
                R"([{"version":1,"message":"Cannot remove version 1: )"
                R"(instance 1 runs it"},)"
                R"({"version":3,"message":"Remove Successfully"},)"
                R"({"version":2,"message":"Cannot remove current version"}])"))
      << removed->body;
  // Instance 2 will start with version 2 (the production version here),
  // instance 1 runs version 1: both stay.
  EXPECT_THAT(Vornadm({"version", "parked"}).out,
              AllOf(HasSubstr("version: 1\n"), HasSubstr("version: 2\n"),
                    Not(HasSubstr("version: 3\n"))));
  ASSERT_EQ(Vornadm({"start", "parked", "-i", "2"}).exit_code, 0);
  const pid_t two = WaitForNewPid("parked", 2, {first});
  ASSERT_NE(two, 0);
  EXPECT_EQ(testing::ProcEnviron(two)["VORN_VERSION"], "2");
}

// Each instance writes a view of its release of its own (a Django-style
// sqlite database in its working folder), which its next start throws
// away; the release itself never changes.
TEST_F(CloudTest, AnInstanceWritesItsOwnViewOfTheReleaseUntilItsNextStart) {
  Start();
  PasswordLogin();
  harness::TempDir src;
  src.WriteFile("vorn.yaml", "runtime: python3\nentry: app.py\n");
  src.WriteFile("app.py",
                "import os, socket, sqlite3, time\n"
                "db = sqlite3.connect('db.sqlite3')\n"
                "db.execute('CREATE TABLE IF NOT EXISTS visits (n INTEGER)')\n"
                "db.execute('INSERT INTO visits VALUES (1)')\n"
                "db.commit()\n"
                "n = db.execute('SELECT COUNT(*) FROM visits').fetchone()[0]\n"
                "print('visits', n, flush=True)\n"
                "s = socket.socket()\n"
                "s.bind(('127.0.0.1', int(os.environ['PORT'])))\n"
                "s.listen()\n"
                "time.sleep(600)\n");
  ASSERT_NO_FATAL_FAILURE(Deploy("diskful", src));
  ASSERT_EQ(Vornadm({"resize", "diskful", "-n", "2"}).exit_code, 0);
  // One database each: both count one visit.
  ASSERT_THAT(WaitForRunLog("diskful", "instance 2: visits 1\n"),
              HasSubstr("instance 2: visits 1\n"));
  ASSERT_THAT(WaitForRunLog("diskful", "instance 1: visits 1\n"),
              HasSubstr("instance 1: visits 1\n"));
  ASSERT_EQ(Vornadm({"restart", "diskful", "-i", "1"}).exit_code, 0);
  std::string log;
  EXPECT_TRUE(Eventually([&] {
    log = RunLog("diskful");
    return LinesWith(log, "instance 1: visits").size() >= 2;
  })) << log;
  EXPECT_THAT(LinesWith(log, "instance 1: visits"),
              ElementsAre(HasSubstr("instance 1: visits 1"),
                          HasSubstr("instance 1: visits 1")));
  const std::string release = data_.path() + "/data/releases/diskful/1";
  EXPECT_TRUE(std::filesystem::exists(release + "/app.py"));
  EXPECT_FALSE(std::filesystem::exists(release + "/db.sqlite3"));
  // A forgotten instance's disk goes with it.
  const std::string disks = data_.path() + "/data/disks/diskful";
  // As root an overlay holds the instance's changes, elsewhere its copy.
  EXPECT_TRUE(std::filesystem::exists(
      disks + (geteuid() == 0 ? "/1/upper/db.sqlite3" : "/1/copy/db.sqlite3")));
  EXPECT_TRUE(std::filesystem::exists(disks + "/2"));
  ASSERT_EQ(Vornadm({"resize", "diskful", "-n", "1"}).exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(disks + "/2"));
  ASSERT_EQ(Vornadm({"unreg", "diskful"}).exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(disks));
}

TEST_F(CloudTest, InstanceThatKeepsCrashingEndsFailedWithItsLastLines) {
  Start({"--restart-delay", "0.05"});
  PasswordLogin();
  struct Case {
    const char* app;
    std::string command;
    std::vector<std::string> env;  // `env -s -v` values
    std::string error;
    std::string stderr_line;  // each end's last line in the run log
  };
  const Case cases[] = {
      {"boomer",
       "echo boom >&2; exit 3",
       {},
       "exited with status 3: boom",
       "instance 1 stderr: boom"},
      // The last three lines, in the order they came.
      {"chatty",
       "echo one >&2; echo two >&2; echo three >&2; echo four >&2; exit 3",
       {},
       "exited with status 3: two | three | four",
       "instance 1 stderr: four"},
      // What it left running in its group goes with it.
      {"orphaner",
       "sleep 600 & echo left >&2; exit 3",
       {},
       "exited with status 3: left",
       "instance 1 stderr: left"},
      {"crasher",
       "exec ./vorn_test_app",
       {"CRASH=1"},
       "exited with status 3: crashing",
       "instance 1 stderr: crashing"},
      {"killed",
       "echo going; kill -9 $$",
       {},
       "was killed by signal 9: going",
       "instance 1: going"},
      // Node's way of running out of memory: the line that says why sits
      // among lines that say nothing, and the trap comes last.
      {"oomnode",
       "ulimit -c 0; echo serving; printf '\\n#\\n# Fatal javascript OOM in "
       "Reached heap limit\\n#\\n\\n' >&2; kill -TRAP $$",
       {},
       "was killed by signal 5: # Fatal javascript OOM in Reached heap limit "
       "| serving",
       "instance 1 stderr: # Fatal javascript OOM in Reached heap limit"},
      // Standard error comes first, whatever came later on standard output.
      {"pyerror",
       "echo 'Traceback (most recent call last):' >&2; echo 'ValueError bad "
       "setting' >&2; echo bye; exit 1",
       {},
       "exited with status 1: Traceback (most recent call last): | "
       "ValueError bad setting | bye",
       "instance 1: bye"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app);
    ASSERT_NO_FATAL_FAILURE(RunOneInstance(c.app, c.command, c.env));
    std::string state;
    EXPECT_TRUE(Eventually([&] {
      state = State(c.app);
      return state.find("[error]") != std::string::npos;
    })) << state;
    EXPECT_EQ(state, "instance 1\tv1\tM0C1\t[error] " + c.error + "\n");

    const std::string log = WaitForRunLog(c.app, "instance 1 failed: ");
    const std::string why = c.error.substr(0, c.error.find(':'));
    EXPECT_THAT(LinesWith(log, "instance 1 failed: "),
                ElementsAre(HasSubstr("instance 1 failed: " + why +
                                      ", 5 times in a row")));
    // Four restarts after a pause that doubles, then it is given up.
    std::vector<std::string> ends = LinesWith(log, "; restarting in ");
    ASSERT_EQ(ends.size(), 4u) << log;
    const char* const delays[] = {"50", "100", "200", "400"};
    for (int i = 0; i < 4; ++i) {
      EXPECT_THAT(ends[i], HasSubstr(" instance 1 " + why + "; restarting in " +
                                     delays[i] + " ms"));
    }
    EXPECT_EQ(LinesWith(log, " instance 1 started, version 1").size(), 1u);
    EXPECT_EQ(LinesWith(log, " instance 1 restarted, version 1").size(), 4u);
    EXPECT_EQ(LinesWith(log, c.stderr_line).size(), 5u) << log;
    // Its processes are all gone.
    for (const Launch& l : Launches(log)) {
      EXPECT_TRUE(Eventually([&] { return GroupMembers(l.pid).empty(); }));
    }
  }
}

TEST_F(CloudTest, StopKillsAnInstanceThatIgnoresTermAfterTheGracePeriod) {
  Start({"--grace-seconds", "0.3"});
  PasswordLogin();
  struct Case {
    const char* app;
    std::string command;
    std::vector<std::string> env;
    std::string ready;  // what it prints once SIGTERM is ignored
  };
  const Case cases[] = {
      // The shell ignores SIGTERM; the sleep it waits for does not, and its
      // loop starts the next one.
      {"stubborn",
       "trap '' TERM; " + kListenOnPort +
           " & echo ready; while :; do sleep 1; done",
       {},
       "instance 1: ready"},
      {"deafapp",
       "exec ./vorn_test_app",
       {"IGNORE_TERM=1"},
       "instance 1: listening on "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app);
    ASSERT_NO_FATAL_FAILURE(RunOneInstance(c.app, c.command, c.env));
    const pid_t pid = WaitForNewPid(c.app, 1);
    ASSERT_NE(pid, 0);
    ASSERT_THAT(WaitForRunLog(c.app, c.ready), HasSubstr(c.ready));
    // Running, so that the stop meets a started instance, not a start.
    ASSERT_THAT(WaitForRunLog(c.app, "instance 1 listens on port "),
                HasSubstr("instance 1 listens on port "));
    EXPECT_TRUE(Alive(pid));

    harness::RunResult r = Vornadm({"stop", c.app, "-i", "1"});
    EXPECT_THAT(r.out, HasSubstr("instance 1\tv1\tM0C1\t[state] Stopped\n"))
        << r.err;
    const std::string log = WaitForRunLog(
        c.app, "instance 1 stopped (killed after the grace period)");
    EXPECT_THAT(LinesWith(log, "instance 1 stopped"),
                ElementsAre(HasSubstr(
                    " instance 1 stopped (killed after the grace period)")));
    EXPECT_TRUE(Eventually([&] { return GroupMembers(pid).empty(); }))
        << "the instance's group outlived its stop";
    EXPECT_FALSE(Alive(pid));
    EXPECT_THAT(State(c.app),
                HasSubstr("instance 1\tv1\tM0C1\t[state] Stopped\n"));
  }
}

TEST_F(CloudTest, InstanceKilledFromOutsideIsSeenAndStartedAgain) {
  Start({"--restart-delay", "0.05"});
  PasswordLogin();
  harness::TempDir src;
  WriteTestApp(src);
  ASSERT_NO_FATAL_FAILURE(Deploy("outkilled", src));
  ASSERT_EQ(Vornadm({"resize", "outkilled", "-n", "1"}).exit_code, 0);
  const pid_t pid = WaitForNewPid("outkilled", 1);
  ASSERT_NE(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  const pid_t again = WaitForNewPid("outkilled", 1, {pid});
  ASSERT_NE(again, 0);
  EXPECT_TRUE(Alive(again));
  EXPECT_FALSE(Alive(pid));
  EXPECT_THAT(WaitForRunLog("outkilled", "instance 1 restarted"),
              HasSubstr(" instance 1 was killed by signal 9; restarting in 50 "
                        "ms\n"));
  // Running (and so reached through the apps address) once vorn-local saw
  // it listen.
  const std::string listening = "instance 1 listens on port " +
                                testing::ProcEnviron(again)["PORT"] +
                                ": running\n";
  ASSERT_THAT(WaitForRunLog("outkilled", listening), HasSubstr(listening));
  httplib::Result res = AppGet("/outkilled/", Bearer(Token()));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hello from outkilled instance 1 version 1\n");
  const std::string up =
      "instance 1\tv1\tM0C1\t\\[state\\] Running\t\\[uptime\\] [0-9:]+\n";
  EXPECT_THAT(StateOnce("outkilled", up), MatchesRegex(up));
}

// A vorn-local that was killed (SIGKILL) leaves its instances running; the
// next one on the folder ends them before it starts its own, so that no
// instance runs twice: of the processes the run log names, only the newest
// of each instance is alive.
TEST_F(CloudTest, AKilledVornLocalsInstancesEndBeforeTheNextStartsAny) {
  Start();
  PasswordLogin();
  harness::TempDir src;
  WriteTestApp(src);
  ASSERT_NO_FATAL_FAILURE(Deploy("orphans", src));
  // Whatever happens, no process of this test outlives it.
  struct EndAll {
    std::set<pid_t> pids;
    ~EndAll() {
      for (pid_t pid : pids) ::kill(-pid, SIGKILL);
    }
  } end_all;
  ASSERT_EQ(Vornadm({"resize", "orphans", "-n", "2"}).exit_code, 0);
  std::set<pid_t> before;
  for (int64_t idx : {1, 2}) {
    const pid_t pid = WaitForNewPid("orphans", idx);
    ASSERT_NE(pid, 0);
    before.insert(pid);
    end_all.pids.insert(pid);
  }

  ::kill(service_->pid(), SIGKILL);
  service_->Stop();  // reaps it
  for (pid_t pid : before) EXPECT_TRUE(Alive(pid)) << pid;

  Start();
  for (int64_t idx : {1, 2}) {
    const pid_t pid = WaitForNewPid("orphans", idx, before);
    ASSERT_NE(pid, 0);
    end_all.pids.insert(pid);
  }
  for (pid_t pid : before) {
    EXPECT_FALSE(Alive(pid)) << pid;
    EXPECT_TRUE(GroupMembers(pid).empty()) << pid;
  }
  std::map<int64_t, pid_t> newest;
  const std::vector<Launch> launches = Launches(RunLog("orphans"));
  for (const Launch& l : launches) newest[l.idx] = l.pid;
  ASSERT_EQ(newest.size(), 2u);
  for (const Launch& l : launches) {
    SCOPED_TRACE(l.pid);
    EXPECT_EQ(Alive(l.pid), newest[l.idx] == l.pid);
  }
}

// What an instance started in a session of its own (setsid and a fork)
// leaves its process group, so the pids a killed vorn-local recorded do not
// name it; its cgroups still hold it, and the next vorn-local on the folder
// ends what stands in them before it starts any instance.
TEST_F(CloudTest, AKilledVornLocalsEscapedProcessesEndWithItsGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "instances have cgroups only as root";
  if (MachineCgroupHome().mode == kLimitsNone) {
    GTEST_SKIP() << "no cgroups here: " << MachineCgroupHome().why_none;
  }
  Start();
  PasswordLogin();
  ASSERT_NO_FATAL_FAILURE(RunOneInstance(
      "escapes",
      "/usr/bin/setsid /bin/sh -c '/bin/sleep 600 & echo escaped $!'; exec " +
          kListenOnPort,
      {}));
  const std::string line = WaitForLog("escapes", "escaped ").out;
  std::smatch found;
  ASSERT_TRUE(std::regex_search(line, found, std::regex("escaped ([0-9]+)")))
      << line;
  const pid_t escaped = std::stoi(found[1]);
  // Whatever happens, it does not outlive the test.
  struct EndIt {
    pid_t pid;
    ~EndIt() { ::kill(pid, SIGKILL); }
  } end_it{escaped};
  ASSERT_TRUE(Alive(escaped));

  ::kill(service_->pid(), SIGKILL);
  service_->Stop();  // reaps it
  ASSERT_TRUE(Alive(escaped)) << "it ended with vorn-local";

  // Ready means the groups were emptied; init may take a moment to reap.
  Start();
  for (int i = 0; i < 50 && Alive(escaped); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(Alive(escaped)) << "the escaped process ran on";
}

// An app that writes as fast as it can (up to 1 GB) is slowed to the
// store's pace: vorn-local's memory and its database stay small, the hub
// still answers (a resize to 0 ends it) and vorn-local stops at once.
TEST_F(CloudTest, AFloodingInstanceIsPacedAndTheHubStillAnswers) {
  // Freed memory is handed back at once, so that the peak is what is held.
  const char* had = std::getenv("ASAN_OPTIONS");
  const std::string saved = had != nullptr ? had : "";
  const std::string options =
      (saved.empty() ? "" : saved + ":") + "quarantine_size_mb=0";
  ::setenv("ASAN_OPTIONS", options.c_str(), 1);
  Start();
  if (had != nullptr) {
    ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
  PasswordLogin();
  harness::TempDir src;
  src.WriteFile("vorn.yaml",
                "runtime: command\ncommand: yes " + std::string(100, 'y') +
                    " | head -c 1000000000; exec " + kListenOnPort + "\n");
  ASSERT_NO_FATAL_FAILURE(Deploy("flood", src));
  auto peak_kib = [this] {
    std::istringstream status(
        ReadText("/proc/" + std::to_string(service_->pid()) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) {
        return static_cast<int64_t>(std::stoll(line.substr(6)));
      }
    }
    return int64_t{-1};
  };
  const int64_t peak_before = peak_kib();
  ASSERT_EQ(Vornadm({"resize", "flood", "-n", "1"}).exit_code, 0);
  const pid_t pid = WaitForInstanceProcess("flood", 1);
  ASSERT_NE(pid, 0);
  // A few seconds of flooding: unbounded, this was gigabytes.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  harness::RunResult resized = Vornadm({"resize", "flood", "-n", "0"});
  EXPECT_EQ(resized.exit_code, 0) << resized.err;
  EXPECT_TRUE(Eventually([&] { return !Alive(pid); })) << pid;
  const int64_t peak = peak_kib();
  // The queue's bound and a batch being written, with room to spare.
  EXPECT_LT(peak - peak_before, 256 * 1024) << peak_before << " -> " << peak;
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::string db = data_.path() + "/data/vorn-local.db";
  const uintmax_t db_bytes = fs::file_size(db, ec);
  const uintmax_t wal_bytes = fs::file_size(db + "-wal", ec);
  // The kept log is 4 MiB with its rows' bookkeeping.
  EXPECT_LT(db_bytes, uintmax_t{64} << 20);
  EXPECT_LT(wal_bytes, uintmax_t{64} << 20);
  EXPECT_TRUE(service_->StopWithin(std::chrono::seconds(10)));
}

TEST_F(CloudTest, InstancesEndWithVornLocalAndComeBackWithIt) {
  Start();
  PasswordLogin();
  harness::TempDir src;
  WriteTestApp(src);
  ASSERT_NO_FATAL_FAILURE(Deploy("lasting", src));
  // They ignore SIGTERM: vorn-local's stop must end them all the same.
  ASSERT_EQ(Vornadm({"env", "lasting", "-s", "-v", "IGNORE_TERM=1"}).exit_code,
            0);
  ASSERT_EQ(Vornadm({"resize", "lasting", "-n", "2"}).exit_code, 0);
  std::set<pid_t> before;
  for (int64_t idx : {1, 2}) {
    const pid_t pid = WaitForNewPid("lasting", idx);
    ASSERT_NE(pid, 0);
    before.insert(pid);
  }
  // A third one was stopped by its owner and stays so.
  ASSERT_EQ(Vornadm({"resize", "lasting", "-n", "3"}).exit_code, 0);
  const pid_t third = WaitForNewPid("lasting", 3);
  ASSERT_NE(third, 0);
  ASSERT_EQ(Vornadm({"stop", "lasting", "-i", "3"}).exit_code, 0);
  EXPECT_TRUE(Eventually([&] { return !Alive(third); }));
  const std::string log_before = RunLog("lasting");

  ASSERT_TRUE(service_->StopWithin(std::chrono::seconds(60)))
      << "vorn-local did not end on SIGTERM";
  EXPECT_EQ(service_->exit_status(), 0);
  for (const Launch& l : Launches(log_before)) {
    SCOPED_TRACE(l.pid);
    EXPECT_FALSE(Alive(l.pid));
    EXPECT_TRUE(GroupMembers(l.pid).empty());
  }

  Start();
  const pid_t one = WaitForNewPid("lasting", 1, before);
  const pid_t two = WaitForNewPid("lasting", 2, before);
  ASSERT_NE(one, 0);
  ASSERT_NE(two, 0);
  EXPECT_TRUE(Alive(one));
  EXPECT_TRUE(Alive(two));
  const std::string log = RunLog("lasting");
  for (const char* idx : {"1", "2"}) {
    EXPECT_THAT(LinesWith(log, std::string("instance ") + idx + " stopped"),
                ElementsAre(HasSubstr(std::string("instance ") + idx +
                                      " stopped: vorn-local stops (killed "
                                      "after the grace period)")));
  }
  // The stopped one was not brought back.
  EXPECT_EQ(LinesWith(log, "instance 3 started").size(), 1u) << log;
  const std::string two_up =
      "instance 1\tv1\tM0C1\t\\[state\\] Running\t\\[uptime\\] [0-9:]+\n"
      "instance 2\tv1\tM0C1\t\\[state\\] Running\t\\[uptime\\] [0-9:]+\n"
      "instance 3\tv1\tM0C1\t\\[state\\] Stopped\n";
  EXPECT_THAT(StateOnce("lasting", two_up), MatchesRegex(two_up));
  // And they answer again.
  std::set<std::string> answers;
  for (int i = 0; i < 2; ++i) {
    httplib::Result res = AppGet("/lasting/", Bearer(Token()));
    ASSERT_TRUE(res);
    answers.insert(res->body);
  }
  EXPECT_THAT(answers,
              ElementsAre("hello from lasting instance 1 version 1\n",
                          "hello from lasting instance 2 version 1\n"));
}

// ---- The run log ---------------------------------------------------------

// The run log's lines through the log service, for the window from the
// minute `from` to the minute `to`, both included.
class RunLogTest : public CloudTest {
 protected:
  std::string Window(int64_t from, int64_t to) {
    auto res = Client("vornlog").Get("/vorn/log/v1/log?type=app&fop=" + app_ +
                                         "&from=" + LogMinute(from) +
                                         "&to=" + LogMinute(to),
                                     Bearer(Token()));
    EXPECT_TRUE(res);
    if (!res) return "<no reply>";
    EXPECT_EQ(res->status, 200) << res->body;
    return res->body;
  }

  // Deploys the test app as one instance, once it listens.
  void DeployListening() {
    harness::TempDir src;
    WriteTestApp(src);
    ASSERT_NO_FATAL_FAILURE(Deploy(app_, src));
    ASSERT_EQ(Vornadm({"resize", app_, "-n", "1"}).exit_code, 0);
    ASSERT_THAT(WaitForRunLog(app_, "instance 1 listens on port "),
                HasSubstr("instance 1 listens on port "));
  }

  // Makes the instance print "request GET <path>" and returns that run-log
  // line once it is stored.
  std::string Print(const std::string& path) {
    httplib::Result res = AppGet("/" + app_ + path, Bearer(Token()));
    EXPECT_TRUE(res);
    if (res) {
      EXPECT_EQ(res->status, 200) << res->body;
    }
    const std::string text = "instance 1: request GET " + path;
    std::vector<std::string> lines = LinesWith(WaitForRunLog(app_, text), text);
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? std::string() : lines[0];
  }

  const std::string app_ = "windows";
};

TEST_F(RunLogTest, EachWindowHoldsTheLinesStampedInIt) {
  Start();
  PasswordLogin();
  ASSERT_NO_FATAL_FAILURE(DeployListening());
  const std::string first = Print("/first");
  AdvanceClock(900);
  const std::string second = Print("/second");
  const int64_t s1 = StampOf(first);
  const int64_t s2 = StampOf(second);
  ASSERT_GT(s1, 0) << first;
  ASSERT_GE(s2 - s1, 900) << first << "\n" << second;
  const int64_t m1 = s1 - s1 % 60;
  const int64_t m2 = s2 - s2 % 60;

  // The minute of the second line holds it alone.
  EXPECT_EQ(Window(m2, m2), second);
  EXPECT_EQ(Window(m2 - 300, m2), second);
  // The minutes before and after either line hold neither.
  EXPECT_EQ(Window(m2 + 60, m2 + 240), "");
  EXPECT_EQ(Window(m2 - 240, m2 - 60), "");
  EXPECT_EQ(Window(m1 + 60, m1 + 600), "");
  // The minute of the first line holds it, and from its start only what
  // the instance printed before it.
  const std::string around_first = Window(m1 - 600, m1);
  EXPECT_THAT(around_first, HasSubstr(first));
  EXPECT_THAT(around_first, Not(HasSubstr("/second")));
  ASSERT_GE(around_first.size(), first.size());
  EXPECT_EQ(around_first.substr(around_first.size() - first.size()), first);
  std::istringstream lines(around_first);
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    EXPECT_GE(StampOf(line), m1 - 600);
    EXPECT_LT(StampOf(line), m1 + 60);
    EXPECT_THAT(line, MatchesRegex("[-0-9]{10} [0-9:]{8} instance 1[: ].*"));
  }
  // One window over both holds both, in order, and nothing between.
  const std::string both = Window(m1, m2);
  EXPECT_EQ(both.substr(both.find(first)), first + "\n" + second);
}

// The real vornadm child of a process group of its own, whose standard
// output the test reads while it runs. The group is killed when it goes
// out of scope, on every way out of the test.
class FollowingChild {
 public:
  FollowingChild(const std::string& home, std::vector<std::string> args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    const std::string binary = harness::BinaryPath();
    args.insert(args.begin(), binary);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : harness::BaseEnvironment(home)) {
      env_text.push_back(k + "=" + v);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(out[1], 1);
      const int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    // Set from both sides, so that the kill below reaches the group
    // whichever runs first.
    if (pid_ > 0) setpgid(pid_, pid_);
    close(out[1]);
    out_ = out[0];
  }
  ~FollowingChild() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  FollowingChild(const FollowingChild&) = delete;
  FollowingChild& operator=(const FollowingChild&) = delete;

  // Reads until the output holds `text` or the child ends; false after a
  // minute without it (a safety limit).
  bool ReadUntil(const std::string& text) {
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (printed_.find(text) == std::string::npos) {
      if (out_ < 0 || std::chrono::steady_clock::now() >= give_up) {
        return false;
      }
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      printed_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  bool Running() const {
    return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
  }
  const std::string& printed() const { return printed_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string printed_;
};

// The real binary waits on the system clock: its first poll comes at once,
// the next two minutes later, which no clock of vorn-local's can shorten.
// What its first poll must show is moved into its window instead: the
// service's clock runs three and a half minutes behind while the line is
// written.
TEST_F(RunLogTest, FollowShowsWhatWasWrittenThreeMinutesBefore) {
  Start();
  PasswordLogin();
  ASSERT_NO_FATAL_FAILURE(DeployListening());
  AdvanceClock(-210);
  const std::string line = Print("/early");
  ASSERT_FALSE(line.empty());

  FollowingChild follow(
      home_.path(), {"--local", "--config", HostsFile(), "log", app_, "-f"});
  ASSERT_TRUE(follow.ReadUntil("/early\n")) << follow.printed();
  // Only that line was in the window: the instance's start and its first
  // lines were stamped by the clock as it was.
  EXPECT_EQ(follow.printed(), line + "\n");
  // It follows on instead of ending.
  EXPECT_TRUE(follow.Running());
}

// The follow loop of the tool itself, in-process on a fake clock against
// the real vorn-local: a line the app writes after the first poll shows at
// the next one, and the first one's line is not shown twice.
TEST_F(RunLogTest, FollowLoopShowsALineWrittenAfterItsFirstPoll) {
  Start();
  PasswordLogin();
  ASSERT_NO_FATAL_FAILURE(DeployListening());
  AdvanceClock(-210);
  const std::string before = Print("/before");
  ASSERT_FALSE(before.empty());

  vorn::FakeClock clock;
  std::string after;
  clock.on_sleep = [&](int sleeps) {
    if (sleeps > 1) return false;
    // Two minutes pass for the service too, then the app writes a line;
    // the tool's clock is put where its next window takes that line in.
    auto res = Client("acc").Post("/vorn-local/clock",
                                  httplib::Params{{"advance", "120"}});
    EXPECT_TRUE(res && res->status == 200);
    after = Print("/after");
    clock.Set(std::chrono::system_clock::time_point(
        std::chrono::seconds(StampOf(after) + 210)));
    return true;
  };
  harness::Invocation run;
  run.args = {"--local", "--config", HostsFile(), "log", app_, "-f"};
  run.home = home_.path();
  harness::RunResult r = harness::RunInProcess(run, &clock);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(r.out, before + "\n" + after + "\n");
  EXPECT_EQ(clock.Sleeps(), 2);
}

// ---- The apps address ----------------------------------------------------

TEST_F(CloudTest, AppsAddressLetsInWhomTheModeAllowsAndSharesOutRequests) {
  // Only an admin may make an app public.
  AddAccount({.email = "owner@vorn.local",
              .password_hash = HashOf("owner-pw"),
              .access_key = "AKOWNER",
              .secret_key = "SKOWNER",
              .admin = true,
              .uid = 2001});
  AddSecondAccount();
  AddAccount({.email = "stranger@vorn.local",
              .password_hash = HashOf("stranger-pw"),
              .access_key = "AKSTRANGER",
              .secret_key = "SKSTRANGER",
              .uid = 2003});
  Start();
  harness::RunResult r =
      Vornadm({"login", "-u", "owner@vorn.local", "-p", "owner-pw"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  harness::TempDir src;
  WriteTestApp(src);
  ASSERT_NO_FATAL_FAILURE(Deploy("gateway", src, {"-m", "1"}));
  ASSERT_EQ(Vornadm({"resize", "gateway", "-n", "1"}).exit_code, 0);
  const std::string owner = Token("owner@vorn.local", "owner-pw");
  ASSERT_THAT(WaitForRunLog("gateway", "instance 1 listens on port ", owner),
              HasSubstr("instance 1 listens on port "));

  // The second account applies while the app is protected; its place on
  // the access list stays when the mode changes.
  harness::TempDir other_home;
  r = VornadmIn(other_home.path(),
                {"login", "-u", "other@vorn.local", "-p", "other-pw"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = VornadmIn(other_home.path(), {"apply", "gateway"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const std::string applicant = Token("other@vorn.local", "other-pw");
  const std::string stranger = Token("stranger@vorn.local", "stranger-pw");
  ASSERT_FALSE(owner.empty());
  ASSERT_FALSE(applicant.empty());
  ASSERT_FALSE(stranger.empty());
  struct Caller {
    const char* name;
    httplib::Headers headers;
    const char* uid;  // what the app is told, when it is told
    // Not a vorn credential: the app's own, which reaches it.
    bool apps_own = false;
  };
  const Caller callers[] = {
      {"owner", Bearer(owner), "2001"},
      {"applicant", Bearer(applicant), "2002"},
      {"stranger", Bearer(stranger), "2003"},
      {"no credential", {}, nullptr},
      {"a token never issued", Bearer("nope"), nullptr, true},
  };
  struct Mode {
    const char* mode;
    int status[5];  // per caller, in the order above
  };
  const Mode modes[] = {
      {"1", {200, 200, 403, 401, 401}},  // protected
      {"0", {200, 200, 200, 200, 200}},  // public
      {"2", {200, 403, 403, 401, 401}},  // private
  };
  const std::string hello = "hello from gateway instance 1 version 1\n";
  for (const Mode& m : modes) {
    SCOPED_TRACE(std::string("mode ") + m.mode);
    r = Vornadm({"chmode", "gateway", "-m", m.mode});
    ASSERT_EQ(r.out, "Succeed.\n") << r.err;
    for (size_t i = 0; i < std::size(callers); ++i) {
      const Caller& c = callers[i];
      SCOPED_TRACE(c.name);
      httplib::Result res = AppGet("/gateway/some/path?x=1", c.headers);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, m.status[i]) << res->body;
      if (m.status[i] == 200) {
        EXPECT_EQ(res->body, hello);
        const std::string seen = res->get_header_value("X-Seen-Headers");
        if (c.apps_own) {
          EXPECT_THAT(seen, HasSubstr("authorization"));
        } else {
          EXPECT_THAT(seen, Not(HasSubstr("authorization")));
        }
        if (c.uid != nullptr) {
          EXPECT_THAT(seen, HasSubstr("x-vorn-account"));
        } else {
          EXPECT_THAT(seen, Not(HasSubstr("x-vorn-account")));
        }
      } else if (m.status[i] == 403) {
        EXPECT_EQ(res->body, "access denied\n");
      } else {
        EXPECT_THAT(res->body, MatchesRegex("(credential required|bad "
                                            "credential)\n"));
      }
    }
  }
  // The app saw the path without its prefix.
  const std::string seen_path = "instance 1: request GET /some/path?x=1\n";
  EXPECT_THAT(WaitForRunLog("gateway", seen_path, owner), HasSubstr(seen_path));

  // Requests go to the running instances in turn.
  ASSERT_EQ(Vornadm({"resize", "gateway", "-n", "3"}).exit_code, 0);
  for (const char* idx : {"2", "3"}) {
    const std::string listening =
        std::string("instance ") + idx + " listens on port ";
    ASSERT_THAT(WaitForRunLog("gateway", listening, owner),
                HasSubstr(listening));
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::multiset<std::string> answers;
    for (int i = 0; i < 3; ++i) {
      httplib::Result res = AppGet("/gateway/", Bearer(owner));
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      answers.insert(res->body);
    }
    EXPECT_THAT(answers,
                ElementsAre("hello from gateway instance 1 version 1\n",
                            "hello from gateway instance 2 version 1\n",
                            "hello from gateway instance 3 version 1\n"));
  }

  // No instance running: the address says so.
  ASSERT_EQ(Vornadm({"stop", "gateway"}).exit_code, 0);
  httplib::Result res = AppGet("/gateway/", Bearer(owner));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(res->body, "no instance of gateway is running\n");
  res = AppGet("/nosuchapp/", Bearer(owner));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

// ---- Containers ----------------------------------------------------------

// What a container test leaves in the Docker Engine: the containers of its
// app and the images it names, removed on every way out.
class EngineLeftovers {
 public:
  EngineLeftovers(const std::string& docker_host, std::string app)
      : app_(std::move(app)) {
    Result<engine::Address> a = engine::ParseAddress(docker_host);
    if (a.ok()) address_ = a.value;
  }
  ~EngineLeftovers() {
    for (const std::string& id : Containers()) {
      Call("DELETE", "/containers/" + id + "?force=1");
    }
    for (const std::string& image : images_) {
      Call("DELETE", "/images/" + image + "?force=1");
    }
  }
  EngineLeftovers(const EngineLeftovers&) = delete;
  EngineLeftovers& operator=(const EngineLeftovers&) = delete;

  void AddImage(const std::string& ref) { images_.push_back(ref); }

  // The containers vorn-local made for the app, running or not.
  std::vector<std::string> Containers() {
    const engine::Reply list = Call(
        "GET", "/containers/json?all=1&filters=" +
                   engine::QueryEscape(
                       "{\"label\":[\"org.vorn-local.app=" + app_ + "\"]}"));
    std::vector<std::string> ids;
    const nlohmann::json j = nlohmann::json::parse(list.body, nullptr, false);
    if (!j.is_array()) return {"<unreadable list: " + list.body + ">"};
    for (const nlohmann::json& c : j) ids.push_back(c.value("Id", ""));
    return ids;
  }

 private:
  engine::Reply Call(const std::string& method, const std::string& path) {
    engine::Call c;
    c.method = method;
    c.path = std::string(engine::kApi) + path;
    Result<engine::Reply> r = engine::Send(address_, c);
    return r.ok() ? r.value : engine::Reply{};
  }

  engine::Address address_;
  std::string app_;
  std::vector<std::string> images_;
};

// A pushed image of the test app, run as containers of the Docker peer.
class PushedImageTest : public LocalPushTest {
 protected:
  // Loads the test app into the engine as image `ref`, registers `app`,
  // pushes the image as its version 1, makes that the production version
  // and resizes the app to one instance that listens. Every image goes to
  // `leftovers`, to be removed at the end.
  void RunOnePushed(const std::string& app, const std::string& ref,
                    EngineLeftovers& leftovers) {
    leftovers.AddImage(ref);
    Result<std::string> loaded =
        testing::LoadTestImage(peer_.docker_host, VORN_TEST_APP, ref);
    ASSERT_TRUE(loaded.ok()) << loaded.err.Text();
    ASSERT_EQ(Vornadm({"reg", app}).exit_code, 0);
    harness::Invocation push;
    push.args = {"--local", "--config", HostsFile(), "pushimage", app, ref};
    push.home = home_.path();
    push.env = {{"DOCKER_HOST", peer_.docker_host}};
    push.timeout = std::chrono::seconds(120);
    harness::RunResult r = harness::Run(push);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string build_log = Vornadm({"log", app, "-b", "-v", "1"}).out;
    std::smatch pushed;
    ASSERT_TRUE(std::regex_search(build_log, pushed,
                                  std::regex("image (\\S+) pushed in")))
        << build_log;
    // The instance pulls it into the engine.
    leftovers.AddImage(pushed[1]);
    ASSERT_EQ(Vornadm({"version", app, "-c", "-v", "1"}).exit_code, 0);
    r = Vornadm({"resize", app, "-n", "1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string log = WaitForLog(app, "instance 1 listens on port ").out;
    ASSERT_THAT(log, HasSubstr("instance 1 listens on port ")) << State(app);
  }
};

// A vorn-local that was killed (SIGKILL) leaves its containers running; the
// next one on the folder removes them before it starts its own, so that the
// instance runs once: one container of the app, the new one.
TEST_F(PushedImageTest, AKilledVornLocalsContainersGoBeforeTheNextStartsAny) {
  // Names of this run only: the engine is shared with runs side by side.
  const std::string app = "ck" + std::to_string(getpid());
  EngineLeftovers leftovers(peer_.docker_host, app);
  ASSERT_NO_FATAL_FAILURE(
      RunOnePushed(app, "vorn-cloud-test/" + app + ":1", leftovers));
  const std::vector<std::string> before = leftovers.Containers();
  ASSERT_EQ(before.size(), 1u);

  ::kill(service_->pid(), SIGKILL);
  service_->Stop();  // reaps it
  EXPECT_EQ(leftovers.Containers(), before) << "the container ran on";

  Start({"--registry", peer_.registry, "--registry-token", peer_.token,
         "--docker-host", peer_.docker_host});
  for (int i = 0; i < 600; ++i) {
    const std::vector<std::string> now = leftovers.Containers();
    if (now.size() == 1 && now != before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::vector<std::string> after = leftovers.Containers();
  ASSERT_EQ(after.size(), 1u) << "the old container beside the new one";
  EXPECT_NE(after, before);
}

TEST_F(PushedImageTest, PushedImageRunsAsAContainerUntilVornLocalStops) {
  // Names of this run only: the engine is shared with runs side by side.
  const std::string app = "ct" + std::to_string(getpid());
  EngineLeftovers leftovers(peer_.docker_host, app);
  ASSERT_NO_FATAL_FAILURE(
      RunOnePushed(app, "vorn-cloud-test/" + app + ":1", leftovers));
  const std::string log = RunLog(app);
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex("(?:^|\n)[-0-9 :]+ instance 1 started, version 1, container "
                 "[0-9a-f]{12}, port [0-9]+\n")))
      << log;
  ASSERT_EQ(leftovers.Containers().size(), 1u);

  httplib::Result res = AppGet("/" + app + "/x", Bearer(Token()));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello from " + app + " instance 1 version 1\n");
  EXPECT_THAT(State(app),
              MatchesRegex("instance 1\tv1\tM0C1\t\\[state\\] Running\t"
                           "\\[uptime\\] [0-9:]+\n"));

  ASSERT_TRUE(service_->StopWithin(std::chrono::seconds(120)));
  EXPECT_EQ(service_->exit_status(), 0);
  EXPECT_THAT(leftovers.Containers(), ElementsAre())
      << "vorn-local left its container behind";
}

}  // namespace
}  // namespace vorn::local
