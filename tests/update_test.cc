// Black-box checks of the self-update dialogue against a publishing site on
// loopback, with stand-ins for curl and wget first on PATH (or none at all).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/fatal_signal.h"
#include "codec/etag.h"
#include "http/testing/strict_server.h"
#include "tests/harness.h"

namespace {

constexpr char kPublished[] = "vornadm-linux-amd64";
constexpr char kQuestion[] =
    "Are you sure to download the latest version of vornadm? (Y/n) ";

// Serves "<name>?stat" and "<name>" the way the publishing site does.
class PublishingSite {
 public:
  PublishingSite(std::string stat_body, std::string file_body)
      : stat_body_(std::move(stat_body)), file_body_(std::move(file_body)) {
    server_.Handle("GET", std::string("/") + kPublished,
                   [this](const httplib::Request& req, httplib::Response& res) {
                     if (req.has_param("stat")) {
                       ++stat_requests_;
                       res.set_content(stat_body_, "application/json");
                     } else {
                       ++file_requests_;
                       res.set_content(file_body_, "application/octet-stream");
                     }
                   });
  }
  std::string Address() const { return server_.Url("/"); }
  int stat_requests() const { return stat_requests_; }
  int file_requests() const { return file_requests_; }

 private:
  std::string stat_body_, file_body_;
  std::atomic<int> stat_requests_{0}, file_requests_{0};
  // Last: its handler uses the members above until it stops.
  vorn::http::testing::StrictServer server_;
};

std::string EtagOf(const std::string& path) {
  vorn::Result<std::string> etag = vorn::codec::GetEtag(path);
  EXPECT_TRUE(etag.ok()) << etag.err.Text();
  return etag.value;
}

std::string StatFor(const std::string& hash) {
  return R"({"fsize":11,"HASH":")" + hash +
         R"(","mimeType":"application/octet-stream"})";
}

struct UpdateRun {
  vorn::harness::TempDir home;
  vorn::harness::TempDir bin;  // the only folder on PATH
  vorn::harness::Invocation invocation;

  explicit UpdateRun(const PublishingSite& site, std::string answer) {
    invocation.home = home.path();
    invocation.args = {"-u"};
    invocation.stdin_text = std::move(answer);
    invocation.env = {{"VORNADM_HOSTING_SITE", site.Address()},
                      {"PATH", bin.path()}};
  }
  // A stand-in program: a shell script run by /bin/sh.
  void Program(const std::string& name, const std::string& script) {
    bin.WriteFile(name, "#!/bin/sh\n" + script, 0755);
  }
};

TEST(UpdateTest, SameBuildStillAsksAndNoDoesNothing) {
  PublishingSite site(StatFor(EtagOf(vorn::harness::BinaryPath())), "");
  for (const char* answer : {"n\n", "\n", "  No \n"}) {
    SCOPED_TRACE(answer);
    UpdateRun run(site, answer);
    vorn::harness::RunResult r = vorn::harness::Run(run.invocation);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string("Checking updates...\n") + kQuestion);
    EXPECT_FALSE(run.home.Exists(kPublished));
  }
  EXPECT_EQ(site.file_requests(), 0);
}

TEST(UpdateTest, DownloadsWithCurlAndChecksTheHash) {
  const std::string build = "new build\n";
  vorn::harness::TempDir staged;
  staged.WriteFile("build", build);
  PublishingSite site(StatFor(EtagOf(staged.path() + "/build")), build);
  for (const char* answer : {"y\n", " YES \n", "Y\n"}) {
    SCOPED_TRACE(answer);
    UpdateRun run(site, answer);
    // curl URL -o NAME: arguments as separate words, no shell in between.
    run.Program("curl", "[ \"$2\" = -o ] || exit 9\n/bin/cp '" + staged.path() +
                            "/build' \"$3\"\n");
    vorn::harness::RunResult r = vorn::harness::Run(run.invocation);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              std::string("Checking updates...\nNew version available\n") +
                  kQuestion + "\nFile download succeed, and saved as " +
                  kPublished +
                  " in current folder, please replace current vornadm "
                  "with the newly downloaded one.\n");
    EXPECT_EQ(run.home.ReadFile(kPublished), build);
  }
}

// The verified download can be run at once: 0755 less the umask, whichever
// way it arrived (curl leaves 0666 less the umask).
TEST(UpdateTest, TheVerifiedBuildIsExecutable) {
  const std::string build = "#!/bin/sh\necho new build\n";
  vorn::harness::TempDir staged;
  staged.WriteFile("build", build);
  PublishingSite site(StatFor(EtagOf(staged.path() + "/build")), build);
  struct Case {
    mode_t umask;
    mode_t want;
    bool with_curl;
  } cases[] = {{022, 0755, true},
               {077, 0700, true},
               {027, 0750, false},
               {0, 0755, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.umask) + (c.with_curl ? " curl" : " direct"));
    UpdateRun run(site, "y\n");
    if (c.with_curl) {
      run.Program("curl", "/bin/cp '" + staged.path() + "/build' \"$3\"\n");
    }
    const mode_t saved = umask(c.umask);  // the child inherits it
    vorn::harness::RunResult r = vorn::harness::Run(run.invocation);
    umask(saved);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat((run.home.path() + "/" + kPublished).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
  }
}

TEST(UpdateTest, FallsBackToWgetThenToADirectDownload) {
  const std::string build = "direct build";
  vorn::harness::TempDir staged;
  staged.WriteFile("build", build);
  PublishingSite site(StatFor(EtagOf(staged.path() + "/build")), build);

  UpdateRun with_wget(site, "y\n");
  with_wget.Program("curl", "exit 22\n");
  with_wget.Program("wget", "[ \"$1\" = -O ] || exit 9\n/bin/cp '" +
                                staged.path() + "/build' \"$2\"\n");
  vorn::harness::RunResult r = vorn::harness::Run(with_wget.invocation);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "Error launching curl:  exit status 22\n");
  EXPECT_EQ(with_wget.home.ReadFile(kPublished), build);

  UpdateRun direct(site, "y\n");  // neither program on PATH
  direct.home.WriteFile(kPublished, "an older file that gets overwritten");
  r = vorn::harness::Run(direct.invocation);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err,
            "Error launching curl:  exec: \"curl\": executable file not found "
            "in $PATH\nError launching wget:  exec: \"wget\": executable file "
            "not found in $PATH\n");
  EXPECT_NE(r.out.find("Download the updates directly...\n"),
            std::string::npos);
  EXPECT_EQ(direct.home.ReadFile(kPublished), build);
  EXPECT_EQ(site.file_requests(), 1);
}

TEST(UpdateTest, ADownloadThatIsNotThePublishedBuildIsRemoved) {
  PublishingSite site(StatFor("FqmZPjZHBoFquj4lcXhQwmyc0Nid"),
                      "<html>error page</html>");
  UpdateRun run(site, "y\n");
  vorn::harness::RunResult r = vorn::harness::Run(run.invocation);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("The downloaded file did not match the published build"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(run.home.Exists(kPublished));
}

TEST(UpdateTest, Failures) {
  struct Case {
    const char* name;
    std::string stat_body;
    std::string answer;
    std::string error;  // the error text after the date and time
  } cases[] = {
      {"input closed", StatFor("x"), "",
       "Failed to get user input, with error: EOF\n"},
      {"not JSON", "<html>maintenance</html>", "y\n",
       "Error reading vornadm hosting site response, with error: "},
      {"hash of the wrong kind", R"({"hash":5})", "y\n",
       "Error reading vornadm hosting site response, with error: json: "
       "cannot unmarshal number 5 into field CliBinState.Hash of type "
       "string\nRequest ID: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublishingSite site(c.stat_body, "");
    UpdateRun run(site, c.answer);
    vorn::harness::RunResult r = vorn::harness::Run(run.invocation);
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_TRUE(vorn::harness::HasDateTimePrefix(r.err)) << r.err;
    EXPECT_EQ(r.err.substr(20, c.error.size()), c.error);
  }
}

TEST(UpdateTest, MetadataErrorsCarryTheRequestId) {
  PublishingSite site("not json", "");
  UpdateRun run(site, "y\n");
  vorn::harness::RunResult r = vorn::harness::Run(run.invocation);
  EXPECT_NE(r.err.find("\nRequest ID: "), std::string::npos) << r.err;
  // The question is never asked when the metadata is unreadable.
  EXPECT_EQ(r.out, "Checking updates...\n");
}

// A link planted at the published name never receives a byte: the download
// goes to a fresh file and replaces the link only once it is verified; a
// download that fails the check leaves the link (and its target) alone.
TEST(UpdateTest, APlantedLinkAtThePublishedNameIsNeverWrittenThrough) {
  const std::string build = "#!/bin/sh\necho new build\n";
  vorn::harness::TempDir staged;
  staged.WriteFile("build", build);
  const std::string good_hash = EtagOf(staged.path() + "/build");
  struct Case {
    const char* name;
    bool with_curl;
    bool verified;
  } cases[] = {
      {"curl, verified", true, true},
      {"direct, verified", false, true},
      {"curl, not the build", true, false},
      {"direct, not the build", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublishingSite site(StatFor(c.verified ? good_hash : "FqmZPjZHBoFquj4lc"),
                        build);
    UpdateRun run(site, "y\n");
    if (c.with_curl) {
      run.Program("curl", "/bin/cp '" + staged.path() + "/build' \"$3\"\n");
    }
    vorn::harness::TempDir elsewhere;
    elsewhere.WriteFile("victim", "precious");
    const std::string link = run.home.path() + "/" + kPublished;
    ASSERT_EQ(symlink((elsewhere.path() + "/victim").c_str(), link.c_str()), 0);

    vorn::harness::RunResult r = vorn::harness::Run(run.invocation);
    EXPECT_EQ(r.exit_code, c.verified ? 0 : 1) << r.err;
    EXPECT_EQ(elsewhere.ReadFile("victim"), "precious");
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), !c.verified);
    if (c.verified) {
      EXPECT_EQ(run.home.ReadFile(kPublished), build);
    }
    // Nothing of the download is left beside it.
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(run.home.path())) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 1u);
  }
}

// The processes whose parent is `pid`, from /proc.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the name may hold blanks and brackets.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) children.push_back(std::stoi(name));
  }
  return children;
}

// Whether `pid` still runs: it exists and is no zombie.
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() &&
         line[close + 2] != 'Z';
}

// Ends, by pid, what a test left running, on every way out.
class KillOnExit {
 public:
  ~KillOnExit() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
  }
  void Add(pid_t pid) { pids_.push_back(pid); }

 private:
  std::vector<pid_t> pids_;
};

// A signal that ends the run while the download program works: the program
// ends with the run, the partial download is removed, and the run ends by
// that signal.
TEST(UpdateTest, ASignalDuringTheDownloadEndsTheDownloaderAndRemovesThePart) {
  PublishingSite site(StatFor("elsewhere"), "");
  for (int sig : vorn::kEndingSignals) {
    SCOPED_TRACE(strsignal(sig));
    UpdateRun run(site, "y\n");
    // Writes part of the build, then waits as a stalled transfer would.
    run.Program("curl",
                "printf 'part of a build' > \"$3\"\nexec /bin/sleep 300\n");
    KillOnExit leftovers;
    std::vector<pid_t> downloaders;
    std::thread signaller;
    vorn::harness::RunResult r =
        vorn::harness::RunStarted(run.invocation, [&](int pid) {
          signaller = std::thread([&, pid] {
            // Bounded: the partial file and the program both appear.
            for (int i = 0; i < 2000 && downloaders.empty(); ++i) {
              bool written = false;
              for (const auto& e :
                   std::filesystem::directory_iterator(run.home.path())) {
                if (e.path().filename().string().rfind(
                        std::string(kPublished) + ".download-", 0) == 0 &&
                    std::filesystem::file_size(e.path()) > 0) {
                  written = true;
                }
              }
              if (written) downloaders = ChildrenOf(pid);
              if (downloaders.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
            }
            for (pid_t d : downloaders) leftovers.Add(d);
            ::kill(pid, sig);
          });
        });
    signaller.join();
    ASSERT_FALSE(downloaders.empty()) << "the download never started";
    EXPECT_EQ(r.term_signal, sig) << r.err;
    for (pid_t d : downloaders) EXPECT_FALSE(Running(d)) << d;
    for (const auto& e : std::filesystem::directory_iterator(run.home.path())) {
      EXPECT_EQ(e.path().filename().string().find(kPublished),
                std::string::npos)
          << e.path();
    }
  }
}

}  // namespace
