// Black-box checks of `vornadm build`: the hub's Build request, the source
// archive posted to the upload endpoint, and the failures before packing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal_signal.h"
#include "codec/codec.h"
#include "tests/harness.h"
#include "tests/hosts_file.h"
#include "tests/hub_fixture.h"

namespace {

using vorn::harness::Recorded;
using vorn::harness::RunResult;

constexpr char kBuildPath[] = "/vorns/app/new";

std::string TokenFor(const std::string& scope) {
  return "ak:sign:" + vorn::codec::Base64Encode(
                          R"({"scope":")" + scope + R"(","deadline":9})",
                          vorn::codec::kBase64Url);
}

// What the upload endpoint received.
struct Upload {
  std::map<std::string, std::string> fields;
  std::string filename;
  std::string archive;
  std::string authorization;
  std::string reqid;
};

class BuildCommandTest : public vorn::harness::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    home_.WriteFile("work/src/vorn.yaml", "image: python\n");
    home_.WriteFile("work/src/app/main.py", "print(1)\n");
    home_.WriteFile("work/src/.env", "A=1\n");
    home_.WriteFile("tmp/.keep", "");
    std::filesystem::remove(home_.path() + "/tmp/.keep");
  }

  // Scripts the upload endpoint, which records what it receives in
  // uploads_; only a test that expects an upload does, so that an upload
  // anywhere else is an unexpected request.
  void HandleUploads() {
    server_.Handle("POST", "/up",
                   [this](const httplib::Request& req, httplib::Response& res) {
                     std::lock_guard<std::mutex> lock(mu_);
                     Upload u;
                     for (const auto& [name, part] : req.files) {
                       if (name == "file") {
                         u.filename = part.filename;
                         u.archive = part.content;
                       } else {
                         u.fields[name] = part.content;
                       }
                     }
                     u.authorization = req.get_header_value("Authorization");
                     u.reqid = req.get_header_value("X-Reqid");
                     uploads_.push_back(u);
                     res.status = 200;
                     res.set_content("{}", "application/json");
                   });
  }

  // Runs with --local as well, so that the upload goes to the hosts file's
  // "up" entry, and with TMPDIR pointed at a folder of the test's own.
  RunResult Build(std::vector<std::string> args, const std::string& cwd,
                  const std::function<void(int pid)>& started = nullptr,
                  std::chrono::seconds timeout = std::chrono::seconds(30)) {
    vorn::harness::Invocation invocation;
    invocation.timeout = timeout;
    invocation.args = std::move(args);
    invocation.args.insert(invocation.args.end(),
                           {"--local", "--config", hosts_file_});
    invocation.home = home_.path();
    invocation.cwd = home_.path() + "/" + cwd;
    invocation.env["TMPDIR"] = home_.path() + "/tmp";
    return vorn::harness::RunStarted(invocation, started);
  }

  // The archive's names as GNU tar lists them.
  std::string TarNames(const std::string& archive) {
    home_.WriteFile("got.tar", archive);
    std::string out;
    FILE* p = ::popen(("tar -tf '" + home_.path() + "/got.tar'").c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
  }

  bool TmpEmpty() const {
    return std::filesystem::is_empty(home_.path() + "/tmp");
  }

  std::mutex mu_;
  std::vector<Upload> uploads_;
};

TEST_F(BuildCommandTest, PacksAndUploadsTheFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* cwd;
    const char* desc;
  } cases[] = {
      {"current folder", {"build", "app"}, "work/src", ""},
      {"relative -f and a description",
       {"build", "app", "-f", "../src", "-d", "first \"cut\""},
       "work/app-less",
       "first \"cut\""},
  };
  home_.WriteFile("work/app-less/.keep", "");
  HandleUploads();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uploads_.clear();
    const size_t before = server_.Requests().size();
    // The key holds a double quote (escaped in the token's JSON).
    const std::string token = TokenFor(R"(bkt:src/k\"1)");
    server_.Reply("GET", Hub(kBuildPath), 200,
                  R"({"token":")" + token + R"("})");
    RunResult r = Build(c.args, c.cwd);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "Tar file been created, now uploading...\n"
              "Upload vorn app succeed, run `vornadm version <app>` to see "
              "the building progress and all of its versions as well.\n"
              "You can also see the build progress via "
              "https://console.brenvik.example.\n");
    ASSERT_EQ(uploads_.size(), 1u);
    Upload u = uploads_[0];
    EXPECT_EQ(u.fields["token"], token);
    EXPECT_EQ(u.fields["key"], "src/k\"1");
    EXPECT_EQ(u.fields["x:desc"], c.desc);
    EXPECT_EQ(u.fields.size(), 3u);
    // As it stands in the part's header: the quote escaped.
    EXPECT_EQ(u.filename, R"(src/k\"1)");
    EXPECT_EQ(u.authorization, "");
    EXPECT_EQ(TarNames(u.archive), ".env\napp/main.py\nvorn.yaml\n");
    EXPECT_TRUE(TmpEmpty());

    std::vector<Recorded> requests = server_.Requests();
    ASSERT_EQ(requests.size(), before + 2);
    const Recorded& build = requests[before];
    EXPECT_EQ(build.method + " " + build.path, "GET " + Hub(kBuildPath));
    EXPECT_EQ(build.Header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(u.reqid, build.Header("X-Reqid"));
    EXPECT_EQ(requests[before + 1].method + " " + requests[before + 1].path,
              "POST /up");
    EXPECT_TRUE(server_.Unexpected().empty());
  }
}

// A hosts file that names an upload endpoint gets the sources and the
// upload token, with or without --local: the built-in endpoint (here made a
// path of the same server that nothing answers) stands in only for a table
// without one.
TEST_F(BuildCommandTest, UploadsToTheHostsFilesEndpoint) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"--config", {"--config", hosts_file_}, {}},
      {"--config with --local", {"--config", hosts_file_, "--local"}, {}},
      {"the variable", {}, {{"VORNADM_CONFIG", hosts_file_}}},
  };
  HandleUploads();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uploads_.clear();
    server_.Reply("GET", Hub(kBuildPath), 200,
                  R"({"token":")" + TokenFor("bkt:k") + R"("})");
    vorn::harness::Invocation invocation;
    invocation.args = {"build", "app"};
    invocation.args.insert(invocation.args.end(), c.flags.begin(),
                           c.flags.end());
    invocation.home = home_.path();
    invocation.cwd = home_.path() + "/work/src";
    invocation.env = c.env;
    invocation.env["TMPDIR"] = home_.path() + "/tmp";
    invocation.env["VORNADM_UP_HOST"] = server_.Url("/built-in");
    RunResult r = vorn::harness::RunStarted(invocation, nullptr);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(uploads_.size(), 1u);
    EXPECT_EQ(uploads_[0].fields["key"], "k");
    EXPECT_TRUE(server_.Unexpected().empty());
    EXPECT_TRUE(TmpEmpty());
  }
}

// A working folder that is gone cannot anchor a relative folder; the
// message says why in the system's words, as "getwd: ...".
TEST_F(BuildCommandTest, AWorkingFolderThatIsGoneIsNamed) {
  vorn::harness::Invocation invocation;
  invocation.binary = "/bin/sh";
  invocation.args = {"-c",
                     "mkdir gone && cd gone && rmdir ../gone && exec \"$0\" "
                     "build app -f src --local --config \"$1\"",
                     vorn::harness::BinaryPath(), hosts_file_};
  invocation.home = home_.path();
  invocation.cwd = home_.path();
  RunResult r = vorn::harness::Run(invocation);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ErrorText(r),
            "Folder not exist. getwd: no such file or directory\n");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(BuildCommandTest, FailsBeforeUploading) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;  // of the hub's Build; 0: no Build request expected
    std::string body;
    std::string error;  // after the date and time; "$" marks the request id
  } cases[] = {
      {"no vorn.yaml",
       {"build", "app"},
       0,
       "",
       "No vorn.yaml file found. open " + home_.path() +
           "/work/vorn.yaml: no such file or directory\n"},
      {"missing folder",
       {"build", "app", "-f", "nope"},
       0,
       "",
       "No vorn.yaml file found. open " + home_.path() +
           "/work/nope/vorn.yaml: no such file or directory\n"},
      {"token without a usable key",
       {"build", "app", "-f", "src"},
       200,
       R"({"token":"bad"})",
       "Failed to parse upload key: invalid token\n"},
      {"hub refuses",
       {"build", "app", "-f", "src"},
       404,
       R"({"error":"not found"})",
       "Build failed: Vorn app does not exist, run `vornadm list` to list all "
       "of your vorn apps.\nRequest ID: $\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status != 0) {
      server_.Reply("GET", Hub(kBuildPath), c.status, c.body);
    }
    const size_t before = server_.Requests().size();
    RunResult r = Build(c.args, "work");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    std::vector<Recorded> requests = server_.Requests();
    ASSERT_EQ(requests.size(), before + (c.status != 0 ? 1 : 0));
    std::string want = c.error;
    if (size_t at = want.find('$'); at != std::string::npos) {
      want.replace(at, 1, requests.back().Header("X-Reqid"));
    }
    EXPECT_EQ(ErrorText(r), want);
    EXPECT_TRUE(uploads_.empty());
    EXPECT_TRUE(TmpEmpty());
  }
  EXPECT_TRUE(server_.Unexpected().empty());
}

TEST_F(BuildCommandTest, ArgumentsAreChecked) {
  RunResult none = Build({"build"}, "work");
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(ErrorText(none).find(
                "Missing vorn app name, run `vornadm list` to find one."),
            std::string::npos);
  RunResult two = Build({"build", "a", "b"}, "work");
  EXPECT_EQ(two.exit_code, 1);
  EXPECT_NE(ErrorText(two).find(
                "More than one vorn apps provided, only one at a time."),
            std::string::npos);
  EXPECT_TRUE(server_.Requests().empty());
}

// Any signal that ends a run (an interrupt, a termination request, a quit
// key, a supervisor's signal or alarm) while the archive travels: the copy
// of the sources is removed all the same, and the process ends with that
// signal's usual status.
TEST_F(BuildCommandTest, ASignalDuringTheUploadRemovesTheArchive) {
  for (int sig : vorn::kEndingSignals) {
    SCOPED_TRACE(strsignal(sig));
    std::promise<void> arrived;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The upload endpoint holds the request until the run has ended.
    server_.Handle(
        "POST", "/up",
        [&arrived, released](const httplib::Request&, httplib::Response& res) {
          arrived.set_value();
          released.wait();
          res.status = 500;
        });
    server_.Reply("GET", Hub(kBuildPath), 200,
                  R"({"token":")" + TokenFor("bkt:k") + R"("})");
    std::future<void> uploading = arrived.get_future();
    std::thread signaller;
    RunResult r = Build({"build", "app"}, "work/src", [&](int pid) {
      signaller = std::thread([pid, sig, &uploading] {
        if (uploading.wait_for(std::chrono::seconds(20)) ==
            std::future_status::ready) {
          kill(pid, sig);
        }
      });
    });
    signaller.join();
    release.set_value();
    EXPECT_EQ(r.term_signal, sig) << r.err;
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_TRUE(TmpEmpty());
  }
}

// Standard output whose reader went away (`vornadm build app | true`):
// the failed write ends the run with status 1 and says so, nothing is
// uploaded, and the archive is removed; the pipe's signal does not end the
// process before its clean-up. With a wait asked for, there is nothing to
// wait for: the versions are looked at once, before the upload, and no more.
TEST_F(BuildCommandTest,
       AStandardOutputNoOneReadsStopsTheBuildAndRemovesTheArchive) {
  for (const char* wait : {"", "30"}) {
    SCOPED_TRACE(std::string("VORNADM_WAIT=") + wait);
    server_.Reply("GET", Hub(kBuildPath), 200,
                  R"({"token":")" + TokenFor("bkt:k") + R"("})");
    if (*wait != '\0') {
      server_.Reply("GET", Hub("/vorns/app/imageinfo"), 200,
                    R"({"images":[]})");
    }
    const size_t before = server_.Requests().size();
    vorn::harness::Invocation invocation;
    invocation.args = {"build", "app", "--local", "--config", hosts_file_};
    invocation.home = home_.path();
    invocation.cwd = home_.path() + "/work/src";
    invocation.env["TMPDIR"] = home_.path() + "/tmp";
    invocation.env["VORNADM_WAIT"] = wait;
    invocation.stdout_unread = true;
    RunResult r = vorn::harness::RunStarted(invocation, nullptr);
    EXPECT_EQ(r.term_signal, 0) << strsignal(r.term_signal);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("write standard output"), std::string::npos) << r.err;
    EXPECT_TRUE(uploads_.empty());
    EXPECT_TRUE(TmpEmpty());
    EXPECT_EQ(server_.Requests().size() - before, *wait != '\0' ? 2u : 1u);
  }
}

// A vorn.yaml that is no regular file is refused at once, before the hub
// is asked for anything: a FIFO, read to its end, would never end; a link,
// even to a good file, would reach the builder as a link without its file,
// and the build would fail there with nothing to say why.
TEST_F(BuildCommandTest, ADescriptorThatIsNoRegularFileIsRefusedAtOnce) {
  const std::string dir = home_.path() + "/odd";
  const std::string link_tail =
      "); the build would get the link and not the file, so put the file "
      "itself in the folder.";
  struct Case {
    const char* name;
    void (*make)(const std::string& descriptor, const std::string& dir);
    std::string target;  // of the link; "" for a FIFO
  } cases[] = {
      {"FIFO",
       [](const std::string& d, const std::string&) {
         ASSERT_EQ(::mkfifo(d.c_str(), 0644), 0);
       },
       ""},
      {"link to a regular file",
       [](const std::string& d, const std::string& folder) {
         std::ofstream(folder + "/real.yaml") << "image: python\n";
         ASSERT_EQ(::symlink("real.yaml", d.c_str()), 0);
       },
       "real.yaml"},
      {"link to a FIFO",
       [](const std::string& d, const std::string& folder) {
         ASSERT_EQ(::mkfifo((folder + "/pipe").c_str(), 0644), 0);
         ASSERT_EQ(::symlink("pipe", d.c_str()), 0);
       },
       "pipe"},
      {"link to /dev/zero",
       [](const std::string& d, const std::string&) {
         ASSERT_EQ(::symlink("/dev/zero", d.c_str()), 0);
       },
       "/dev/zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string descriptor = dir + "/vorn.yaml";
    c.make(descriptor, dir);
    RunResult r =
        Build({"build", "app"}, "odd", nullptr, std::chrono::seconds(10));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    if (c.target.empty()) {
      EXPECT_EQ(ErrorText(r), "No vorn.yaml file found. open " + descriptor +
                                  ": not a regular file\n");
    } else {
      EXPECT_EQ(ErrorText(r), descriptor + " is a symbolic link (to \"" +
                                  c.target + "\"" + link_tail + "\n");
    }
    EXPECT_TRUE(server_.Requests().empty());
  }
}

// A socket in the folder is left out of the archive with one line on
// standard error, as tar does, and the build goes on.
TEST_F(BuildCommandTest, ASocketInTheFolderIsLeftOutAndNamed) {
  const std::string sock = home_.path() + "/work/src/app/agent.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  HandleUploads();
  server_.Reply("GET", Hub(kBuildPath), 200,
                R"({"token":")" + TokenFor("bkt:k") + R"("})");
  RunResult r = Build({"build", "app"}, "work/src");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ErrorText(r), "app/agent.sock: socket ignored\n");
  ASSERT_EQ(uploads_.size(), 1u);
  EXPECT_EQ(TarNames(uploads_[0].archive), ".env\napp/main.py\nvorn.yaml\n");
  EXPECT_TRUE(TmpEmpty());
}

}  // namespace
