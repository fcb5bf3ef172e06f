// Black-box tests of `vornadm pushimage`: against the test Docker Engine and
// registry of tests/docker-peer (their variables exported by start-peer.sh),
// and against small engine stand-ins of the test's own on Unix sockets.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "codec/codec.h"
#include "http/http.h"
#include "http/url.h"
#include "tests/hub_fixture.h"

namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

constexpr char kPushPath[] = "/vorns/app/dockerimage";
constexpr char kDonePath[] = "/vorns/dockerimage/state";
constexpr char kSuccessLine[] =
    R"(^Push image succeed, total time elapsed [0-9.]+(h|m|s|ms|µs|ns)([0-9.]+(m|s))*, run `vornadm version <app>` to view the latest version\.$)";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// A TCP listener on loopback that accepts connections and never answers
// them: a registry or hub that has gone silent. Arrived() is ready once the
// first connection came in.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard<std::mutex> lock(mu_);
        if (conns_.empty()) arrived_.set_value();
        conns_.push_back(c);
      }
    });
  }
  ~SilentPeer() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
    for (int c : conns_) close(c);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::future<void> Arrived() { return arrived_.get_future(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::promise<void> arrived_;
};

// Runs `invocation` and sends `sig` once `ready` is (within 20 s).
vorn::harness::RunResult RunAndSignal(
    const vorn::harness::Invocation& invocation, std::future<void> ready,
    int sig) {
  std::thread signaller;
  vorn::harness::RunResult r =
      vorn::harness::RunStarted(invocation, [&](int pid) {
        signaller = std::thread([pid, sig, ready = std::move(ready)] {
          if (ready.wait_for(std::chrono::seconds(20)) ==
              std::future_status::ready) {
            kill(pid, sig);
          }
        });
      });
  signaller.join();
  return r;
}

class PushImageFixture : public vorn::harness::HubTest {
 protected:
  // The hub's answer to Push.
  void ReplyPush(const std::string& image, const std::string& registry,
                 const std::string& token, bool update) {
    nlohmann::json reply = {{"token", token},
                            {"image_name", image},
                            {"registry_address", registry}};
    if (update) reply["update_state"] = true;
    server_.Reply("POST", Hub(kPushPath), 200, reply.dump());
    if (update) server_.Reply("POST", Hub(kDonePath), 200, "");
  }

  vorn::harness::Invocation Invocation(std::vector<std::string> args,
                                       const std::string& docker_host) {
    vorn::harness::Invocation invocation;
    invocation.args = std::move(args);
    invocation.args.push_back("--config");
    invocation.args.push_back(hosts_file_);
    invocation.home = home_.path();
    invocation.env["DOCKER_HOST"] = docker_host;
    return invocation;
  }

  // The requests that arrived since the last call, checked.
  std::vector<vorn::harness::Recorded> NewRequests() {
    std::vector<vorn::harness::Recorded> all = CheckedRequests();
    std::vector<vorn::harness::Recorded> fresh(all.begin() + seen_, all.end());
    seen_ = all.size();
    return fresh;
  }

  // The completion reports among NewRequests.
  std::vector<vorn::harness::Recorded> Reports() {
    std::vector<vorn::harness::Recorded> done;
    for (const vorn::harness::Recorded& r : NewRequests()) {
      if (r.path == Hub(kDonePath)) done.push_back(r);
    }
    return done;
  }

  size_t seen_ = 0;
};

// Against the real engine and registry.
class PushImageTest : public PushImageFixture {
 protected:
  void SetUp() override {
    docker_host_ = Env("DOCKER_HOST");
    const std::string unix_prefix = "unix://";
    struct stat st {};
    if (docker_host_.rfind(unix_prefix, 0) != 0 ||
        stat(docker_host_.c_str() + unix_prefix.size(), &st) != 0) {
      GTEST_SKIP() << "no Docker engine: DOCKER_HOST is unset or its socket "
                      "is absent (start tests/docker-peer/start-peer.sh as "
                      "root and export what it prints)";
    }
    socket_ = docker_host_.substr(unix_prefix.size());
    registry_ = Env("DOCKERPEER_REGISTRY");
    token_ = Env("DOCKERPEER_TOOL_TOKEN");
    ASSERT_FALSE(registry_.empty()) << "DOCKERPEER_REGISTRY is not set";
    HubTest::SetUp();
  }

  vorn::harness::RunResult Push(std::vector<std::string> args) {
    return vorn::harness::Run(Invocation(std::move(args), docker_host_));
  }

  // The tags of `repository` that the registry holds.
  std::string RegistryTags(const std::string& repository) {
    vorn::http::Client client(vorn::http::NewCurlTransport());
    vorn::http::Request req;
    req.url = "http://" + registry_ + "/v2/" + repository + "/tags/list";
    req.header.Set("Authorization",
                   "Basic " + vorn::codec::Base64Encode(
                                  Env("DOCKERPEER_REGISTRY_USER") + ":" +
                                      Env("DOCKERPEER_REGISTRY_PASSWORD"),
                                  vorn::codec::kBase64Std));
    vorn::Result<vorn::http::Response> r = client.Do(std::move(req));
    if (!r.ok()) return "error: " + r.err.Text();
    vorn::Result<std::string> body = vorn::http::ReadAll(*r.value.body);
    (void)r.value.body->Close();
    return std::to_string(r.value.status_code) + " " + body.value;
  }

  // The status the engine answers for inspecting image `name`.
  int EngineImageStatus(const std::string& name) {
    return EngineRequest("GET", "/images/" + name + "/json");
  }

  // Sends one request to the engine and returns its status (-1: none).
  int EngineRequest(const std::string& method, const std::string& path) {
    vorn::http::Request req;
    req.method = method;
    req.url = "http://localhost" + path;
    req.unix_socket = socket_;
    vorn::Result<vorn::http::Response> r =
        vorn::http::NewCurlTransport()->RoundTrip(std::move(req));
    if (!r.ok()) return -1;
    (void)vorn::http::Drain(*r.value.body);
    (void)r.value.body->Close();
    return r.value.status_code;
  }
  // Tags the peer's image as `repository`:`tag`, the way a user would.
  void TagOwnImage(const std::string& repository, const std::string& tag) {
    ASSERT_EQ(
        EngineRequest("POST",
                      "/images/" + Env("DOCKERPEER_IMAGE") + "/tag?repo=" +
                          vorn::http::QueryEscape(repository) + "&tag=" + tag),
        201);
  }
  void RemoveImage(const std::string& name) {
    (void)EngineRequest("DELETE", "/images/" + name + "?noprune=1");
  }

  std::string docker_host_;
  std::string socket_;
  std::string registry_;
  std::string token_;
};

// The registry stops answering in the middle of the push: the first
// SIGINT or SIGTERM aborts it, and the clean-up still removes the temporary
// tag and reports.
TEST_F(PushImageTest, AnInterruptedPushStillRemovesTheTemporaryTag) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    SilentPeer registry;
    const std::string target =
        registry.Address() + "/vornadm-test/interrupted:v1";
    ReplyPush(target, registry.Address(), "t", true);
    vorn::harness::Invocation invocation =
        Invocation({"pushimage", "app", Env("DOCKERPEER_IMAGE")}, docker_host_);
    invocation.timeout = std::chrono::seconds(60);
    vorn::harness::RunResult r =
        RunAndSignal(invocation, registry.Arrived(), sig);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_THAT(ErrorText(r), HasSubstr("request cancelled"));
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(EngineImageStatus(target), 404);
    RemoveImage(target);  // what a failing run left behind
    std::vector<vorn::harness::Recorded> done = Reports();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].Param("push_success"), "false");
  }
}

// A name the hub hands out outside its own registry names no image of the
// cloud's, perhaps one of the user's own; it is never tagged, so the
// clean-up can never remove the user's tag.
TEST_F(PushImageTest, ATargetOutsideTheRegistryLeavesTheUsersImage) {
  // Nothing listens on port 9, so a push there would fail at once.
  const std::string own = "127.0.0.1:9/vornadm-test/own";
  TagOwnImage(own, "v1");
  ReplyPush(own + ":v1", registry_, token_, true);
  vorn::harness::RunResult r =
      Push({"pushimage", "app", Env("DOCKERPEER_IMAGE")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(ErrorText(r), HasSubstr("is not in its registry"));
  EXPECT_EQ(EngineImageStatus(own + ":v1"), 200);
  RemoveImage(own + ":v1");
  std::vector<vorn::harness::Recorded> done = Reports();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Param("push_success"), "false");
}

TEST_F(PushImageTest, PushesTheImageAndRemovesTheTemporaryTag) {
  const std::string id = Env("DOCKERPEER_IMAGE_ID");
  ASSERT_GT(id.size(), 19u);
  struct Case {
    std::string image;
    std::string repository;  // unique per case: the tests run side by side
  } cases[] = {
      {Env("DOCKERPEER_IMAGE"), "vornadm-test/by-name"},
      {id.substr(7, 12), "vornadm-test/by-id"},  // "sha256:" left out
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const std::string target = registry_ + "/" + c.repository + ":v1";
    ReplyPush(target, registry_, token_, true);
    vorn::harness::RunResult r =
        Push({"pushimage", "app", c.image, "-d", "mine"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");

    std::vector<std::string> lines = Lines(r.out);
    ASSERT_GE(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines.front(), "The push refers to repository [" + registry_ +
                                 "/" + c.repository + "]");
    EXPECT_THAT(lines.back(), ContainsRegex(kSuccessLine));
    // A layer that an earlier push already put there is mounted, not sent.
    EXPECT_THAT(r.out, ContainsRegex("\n[0-9a-f]{12}: (Pushed|Mounted from "
                                     "[^\n]+|Layer already exists)\n"));
    EXPECT_THAT(r.out, ContainsRegex("\nv1: digest: sha256:[0-9a-f]{64} "
                                     "size: [0-9]+\n"));
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
      EXPECT_THAT(lines[i],
                  ContainsRegex("^([0-9a-f]{12}: [A-Z]|v1: digest: )"));
    }
    EXPECT_THAT(RegistryTags(c.repository), HasSubstr("\"v1\""));
    EXPECT_EQ(EngineImageStatus(target), 404);

    std::vector<vorn::harness::Recorded> requests = NewRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Param("desc"), "mine");
    EXPECT_EQ(requests[1].path, Hub(kDonePath));
    EXPECT_EQ(requests[1].Param("image_name"), target);
    EXPECT_EQ(requests[1].Param("push_success"), "true");
    EXPECT_THAT(requests[1].Param("push_duration"), ContainsRegex("^[0-9]+$"));
  }
}

TEST_F(PushImageTest, ImagesThatCannotBeChosenAreNotPushed) {
  struct Case {
    std::string image;
    bool update;
    std::string error;
  } cases[] = {
      {"vorntest/hello", true,
       "Invalid docker image name \"vorntest/hello:latest\" , run `docker "
       "images` to find one.\n"},
      {"nosuch/image:2.0", false,
       "Invalid docker image name \"nosuch/image:2.0\" , run `docker images` "
       "to find one.\n"},
      {"vorntest/*:1.0", true,
       "More than one docker images matched, please specify the docker image "
       "name with tag, for example 'ubuntu:14.04'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const std::string target = registry_ + "/vornadm-test/refused:v1";
    ReplyPush(target, registry_, token_, c.update);
    vorn::harness::RunResult r = Push({"pushimage", "app", c.image});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ErrorText(r), c.error);
    EXPECT_EQ(EngineImageStatus(target), 404);
    std::vector<vorn::harness::Recorded> done = Reports();
    ASSERT_EQ(done.size(), c.update ? 1u : 0u);
    if (c.update) {
      EXPECT_EQ(done[0].Param("push_success"), "false");
      EXPECT_EQ(done[0].Param("push_duration"), "0");
    }
  }
}

TEST_F(PushImageTest, RegistryRefusalOfTheTokenIsAPushError) {
  const std::string target = registry_ + "/vornadm-test/wrong-token:v1";
  ReplyPush(target, registry_, "not-the-token", true);
  vorn::harness::RunResult r =
      Push({"pushimage", "app", Env("DOCKERPEER_IMAGE")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ErrorText(r),
            "Image push error: unauthorized: authentication required\n");
  EXPECT_THAT(r.out, HasSubstr("The push refers to repository ["));
  EXPECT_EQ(EngineImageStatus(target), 404);
  std::vector<vorn::harness::Recorded> done = Reports();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Param("push_success"), "false");
}

// An engine stand-in on a Unix socket of its own. With `answer` false it
// never accepts a connection (the kernel still completes them); otherwise
// it serves one request per connection: the version, a listing of one
// image, the tag, and a push that streams a progress message every 50 ms
// until the client goes away. A listing names the one image only when it
// asks for one of the script's local names. A script changes the tag's
// answer, or makes the push stream a fixed list of messages that then ends.
struct EngineScript {
  int tag_status = 201;
  std::string tag_body;
  std::vector<std::string> push_messages;  // empty: the endless stream
  std::vector<std::string> local_names = {"local/app:1"};
};

class StandInEngine {
 public:
  StandInEngine(const std::string& path, bool answer, EngineScript script = {})
      : path_(path), script_(std::move(script)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    unlink(path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen on " << path;
      return;
    }
    if (answer) thread_ = std::thread([this] { Serve(); });
  }
  ~StandInEngine() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
    unlink(path_.c_str());
  }

  std::string DockerHost() const { return "unix://" + path_; }
  /// Ready once a push has streamed for a while.
  std::future<void> Streaming() { return streaming_.get_future(); }
  std::vector<std::string> RequestLines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  void Serve() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      Answer(c);
      close(c);
    }
  }

  void Answer(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    }
    auto reply = [c](int status, const std::string& body) {
      std::string r =
          "HTTP/1.1 " + std::to_string(status) +
          " X\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!write(c, r.data(), r.size());
    };
    if (line.find(" /version ") != std::string::npos) {
      reply(200, R"({"ApiVersion":"1.41","MinAPIVersion":"1.12"})");
    } else if (line.find("/images/json") != std::string::npos) {
      // The name stands whole in the query: after "filter=" (and before
      // " HTTP/1.1" or "&"), or in quotes inside the JSON of "filters".
      vorn::Result<std::string> query = vorn::http::Unescape(line, false);
      const std::string q = query.ok() ? query.value : "";
      bool known = false;
      for (const std::string& name : script_.local_names) {
        known = known || q.find("\"" + name + "\"") != std::string::npos ||
                q.find("filter=" + name + " ") != std::string::npos ||
                q.find("filter=" + name + "&") != std::string::npos;
      }
      reply(200,
            known ? R"([{"Id":"sha256:5ca1ab1e","RepoTags":["local/app:1"]}])"
                  : "[]");
    } else if (line.find("/tag?") != std::string::npos) {
      reply(script_.tag_status, script_.tag_body);
    } else if (line.find("/push") != std::string::npos &&
               !script_.push_messages.empty()) {
      std::string body;
      for (const std::string& m : script_.push_messages) body += m + "\r\n";
      reply(200, body);
    } else if (line.rfind("DELETE ", 0) == 0) {
      reply(200, R"([{"Untagged":"x"}])");
    } else if (line.find("/push") != std::string::npos) {
      std::string h =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
          "Transfer-Encoding: chunked\r\n\r\n";
      (void)!write(c, h.data(), h.size());
      for (int i = 0; !stop_; ++i) {
        std::string m = "{\"status\":\"Pushing\",\"id\":\"layer" +
                        std::to_string(i) + "\"}\r\n";
        char size[16];
        snprintf(size, sizeof size, "%zx\r\n", m.size());
        std::string chunk = size + m + "\r\n";
        if (send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) return;
        // A few messages in, the client is reading the stream.
        if (i == 5) streaming_.set_value();
        usleep(50000);
      }
    } else {
      reply(404, R"({"message":"not here"})");
    }
  }

  std::string path_;
  EngineScript script_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::promise<void> streaming_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class PushImageStandInTest : public PushImageFixture {
 protected:
  std::string SocketPath() const { return home_.path() + "/engine.sock"; }
};

TEST_F(PushImageStandInTest, InterruptAbortsThePushAndTheCleanUpReports) {
  StandInEngine engine(SocketPath(), true);
  const std::string target = "127.0.0.1:5055/vornadm-test/interrupted:v1";
  ReplyPush(target, "127.0.0.1:5055", "t", true);
  std::future<void> streaming = engine.Streaming();
  std::thread interrupter;
  vorn::harness::RunResult r = vorn::harness::RunStarted(
      Invocation({"pushimage", "app", "local/app:1"}, engine.DockerHost()),
      [&](int pid) {
        interrupter = std::thread([pid, &streaming] {
          if (streaming.wait_for(std::chrono::seconds(20)) ==
              std::future_status::ready) {
            kill(pid, SIGINT);
          }
        });
      });
  interrupter.join();
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.term_signal, 0);
  // The tag removal runs under a context of its own, so it succeeds after
  // the interrupt: the only line is the command's error.
  std::vector<std::string> err = Lines(r.err);
  ASSERT_EQ(err.size(), 1u) << r.err;
  EXPECT_TRUE(vorn::harness::HasDateTimePrefix(err[0])) << err[0];
  // On a busy machine the signal may still find the push request waiting
  // for the reply's head; then the push call itself fails, unchanged.
  const std::string last = err[0].substr(20);
  EXPECT_THAT(
      last, ContainsRegex("^(Image push error: )?POST \"[^\"]*/v1\\.20/images/"
                          "127\\.0\\.0\\.1:5055/vornadm-test/interrupted/"
                          "push\\?tag=v1\": request cancelled$"));
  if (last.rfind("Image push error: ", 0) == 0) {
    EXPECT_THAT(r.out, HasSubstr("layer0: Pushing\nlayer1: Pushing\n"));
  }

  std::vector<std::string> lines = engine.RequestLines();
  ASSERT_EQ(lines.size(), 6u);
  // The target name is looked for first: it must not exist yet.
  EXPECT_THAT(lines[1], HasSubstr("GET /v1.20/images/json?filter=127.0.0.1%"
                                  "3A5055%2Fvornadm-test%2Finterrupted%3Av1"));
  EXPECT_THAT(lines[2],
              HasSubstr("GET /v1.20/images/json?filter=local%2Fapp%3A1"));
  EXPECT_EQ(lines[3],
            "POST /v1.20/images/sha256:5ca1ab1e/tag?repo=127.0.0.1%3A5055%2F"
            "vornadm-test%2Finterrupted&tag=v1 HTTP/1.1");
  EXPECT_THAT(lines[5], HasSubstr("DELETE /v1.20/images/"));
  EXPECT_THAT(lines[5], HasSubstr("interrupted:v1?force=0&noprune=1"));
  std::vector<vorn::harness::Recorded> done = Reports();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Param("push_success"), "false");
}

// A hub that never answers the push announcement: the first signal cancels
// that request too, and the command ends with the hub error.
TEST_F(PushImageStandInTest, InterruptCancelsAHubRequestInFlight) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    std::promise<void> arrived;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    server_.Handle(
        "POST", Hub(kPushPath),
        [&arrived, released](const httplib::Request&, httplib::Response& res) {
          arrived.set_value();
          released.wait();
          res.status = 500;
        });
    vorn::harness::Invocation invocation =
        Invocation({"pushimage", "app", "local/app:1"}, "tcp://nowhere:1");
    invocation.timeout = std::chrono::seconds(20);
    vorn::harness::RunResult r =
        RunAndSignal(invocation, arrived.get_future(), sig);
    release.set_value();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.term_signal, 0);
    const std::string err = ErrorText(r);
    EXPECT_EQ(err.rfind("Push image: ", 0), 0u) << err;
    EXPECT_THAT(err, HasSubstr("request cancelled"));
    EXPECT_EQ(Reports().size(), 0u);
  }
}

// The hub names the registry and the image; a name outside that registry,
// or any name in a public index, is refused before the engine is asked
// anything.
TEST_F(PushImageStandInTest, ATargetOutsideTheRegistryIsRefused) {
  struct Case {
    std::string image;
    std::string registry;
    bool public_index;
  } cases[] = {
      {"ubuntu:latest", "127.0.0.1:5055", false},
      {"127.0.0.1:50551/x/y:v1", "127.0.0.1:5055", false},
      {"127.0.0.1:5055:v1", "127.0.0.1:5055", false},
      {"127.0.0.1:5055/", "127.0.0.1:5055", false},
      {"/x/y:v1", "", false},
      {"127.0.0.1:5055/x/y:v1", "https://", false},
      {"docker.io/library/ubuntu:latest", "docker.io", true},
      {"index.docker.io/library/ubuntu:latest", "https://index.docker.io/v1/",
       true},
      {"registry-1.docker.io/library/ubuntu:latest", "Registry-1.Docker.IO",
       true},
      {"docker.io:443/library/ubuntu:latest", "docker.io:443", true},
  };
  StandInEngine engine(SocketPath(), true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image + " in " + c.registry);
    ReplyPush(c.image, c.registry, "t", true);
    vorn::harness::RunResult r = vorn::harness::Run(
        Invocation({"pushimage", "app", "local/app:1"}, engine.DockerHost()));
    EXPECT_EQ(r.exit_code, 1);
    const std::string where =
        c.public_index ? " that the hub named is in a public index, not the "
                         "cloud's registry \""
                       : " that the hub named is not in its registry \"";
    EXPECT_EQ(ErrorText(r), "The image name \"" + c.image + "\"" + where +
                                c.registry +
                                "\", so nothing was tagged or pushed.\n");
    std::vector<vorn::harness::Recorded> done = Reports();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].Param("push_success"), "false");
  }
  EXPECT_TRUE(engine.RequestLines().empty());
}

// What the engine and the registry say reaches the terminal with its
// controls made visible, and an error of theirs is cut after 4 KiB.
TEST_F(PushImageStandInTest, EngineTextsAreShownEscapedAndCut) {
  // Long, but within what the client reads of an engine's error reply.
  const std::string long_text(20000, 'e');
  const std::string mark = " [... cut after 4 KiB]";
  auto cut = [&](const std::string& prefix) {
    return prefix + long_text.substr(0, 4096 - prefix.size()) + mark + "\n";
  };
  struct Case {
    const char* name;
    EngineScript script;
    std::string out;    // the first line of standard output
    std::string error;  // "" for success
  } cases[] = {
      {"controls in a progress line",
       {201,
        "",
        {R"({"status":"Pushing\u001b[2J","id":"l\r1",)"
         R"("progress":"\u0007[=>] \u009b1m"})"}},
       "l\\x0d1: Pushing\\x1b[2J \\x07[=>] \\u009b1m",
       ""},
      {"controls in a progress error",
       {201, "", {R"({"error":"denied\u001b]52;c;aGk=\u0007"})"}},
       "",
       "Image push error: denied\\x1b]52;c;aGk=\\x07\n"},
      {"long progress error",
       {201, "", {R"({"error":")" + long_text + R"("})"}},
       "",
       cut("Image push error: ")},
      {"long engine refusal of the tag",
       {500, R"({"message":")" + long_text + R"("})", {}},
       "",
       cut("Error response from daemon: ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInEngine engine(SocketPath(), true, c.script);
    ReplyPush("127.0.0.1:5055/x/y:v1", "127.0.0.1:5055", "t", false);
    vorn::harness::RunResult r = vorn::harness::Run(
        Invocation({"pushimage", "app", "local/app:1"}, engine.DockerHost()));
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.out);
    if (c.error.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(ErrorText(r), c.error);
    }
  }
}

// A registry the hub writes with a scheme, a path or a closing slash, or in
// capitals, still holds the images named under its host and port.
TEST_F(PushImageStandInTest, ARegistryWrittenAnotherWayStillTakesItsImages) {
  const char* registries[] = {"https://127.0.0.1:5055", "127.0.0.1:5055/",
                              "http://127.0.0.1:5055/v2/", "LOCALHOST:5055"};
  for (const char* registry : registries) {
    SCOPED_TRACE(registry);
    const std::string host = std::string(registry) == "LOCALHOST:5055"
                                 ? "localhost:5055"
                                 : "127.0.0.1:5055";
    EngineScript script;
    script.push_messages = {R"({"status":"Pushed","id":"l1"})"};
    StandInEngine engine(SocketPath(), true, script);
    ReplyPush(host + "/x/y:v1", registry, "t", true);
    vorn::harness::RunResult r = vorn::harness::Run(
        Invocation({"pushimage", "app", "local/app:1"}, engine.DockerHost()));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Lines(r.out).front(), "l1: Pushed");
    std::vector<vorn::harness::Recorded> done = Reports();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].Param("push_success"), "true");
  }
}

// A target name the engine already holds is the user's (or an earlier
// push's that still stands): tagging over it, and removing the tag after,
// would take it away. Nothing is tagged, pushed or removed.
TEST_F(PushImageStandInTest, AnExistingLocalNameIsNeverTaggedOver) {
  EngineScript script;
  script.local_names = {"local/app:1", "127.0.0.1:5055/x/y:v1"};
  StandInEngine engine(SocketPath(), true, script);
  ReplyPush("127.0.0.1:5055/x/y:v1", "127.0.0.1:5055", "t", true);
  vorn::harness::RunResult r = vorn::harness::Run(
      Invocation({"pushimage", "app", "local/app:1"}, engine.DockerHost()));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ErrorText(r),
            "The image name \"127.0.0.1:5055/x/y:v1\" that the hub named "
            "already exists locally, so nothing was tagged or pushed.\n");
  for (const std::string& line : engine.RequestLines()) {
    EXPECT_EQ(line.find("/tag?"), std::string::npos) << line;
    EXPECT_EQ(line.find("/push"), std::string::npos) << line;
    EXPECT_NE(line.rfind("DELETE ", 0), 0u) << line;
  }
  std::vector<vorn::harness::Recorded> done = Reports();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Param("push_success"), "false");
}

TEST_F(PushImageStandInTest, EngineProblemsBeforeThePush) {
  StandInEngine silent(SocketPath(), false);
  struct Case {
    const char* name;
    std::string docker_host;
    std::string error;
  } cases[] = {
      {"engine never answers", silent.DockerHost(),
       "Cannot connect to the Docker daemon. Is 'docker -d' running on this "
       "host?\n"},
      {"unusable address", "tcp://nowhere",
       "dockerclient.NewClient error: \"unsupported Docker host "
       "\\\"tcp://nowhere\\\": want unix:///path or tcp://host:port\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyPush("127.0.0.1:5055/x/y:v1", "127.0.0.1:5055", "t", true);
    vorn::harness::RunResult r = vorn::harness::Run(
        Invocation({"pushimage", "app", "local/app:1"}, c.docker_host));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(ErrorText(r), c.error);
    std::vector<vorn::harness::Recorded> done = Reports();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].Param("push_success"), "false");
    EXPECT_EQ(done[0].Param("push_duration"), "0");
  }
}

// No engine at the address: the message names the address tried and says
// that the Docker Engine is not reachable there.
TEST_F(PushImageStandInTest, UnreachableEngineNamesTheAddress) {
  // A socket file that nobody listens on refuses connections.
  const std::string refusing = home_.path() + "/refusing.sock";
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", refusing.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  // A loopback port that was just free.
  int port = 0;
  {
    vorn::harness::StrictServer gone;
    port = gone.port();
  }
  const std::string missing = home_.path() + "/missing.sock";
  const std::string tcp = "tcp://127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string docker_host;
    std::string error;
  } cases[] = {
      {"unix://" + missing,
       "GET \"http://localhost/version\": the Docker Engine is not reachable "
       "at unix://" +
           missing + " (there is no socket at that path)\n"},
      {"unix://" + refusing,
       "GET \"http://localhost/version\": the Docker Engine is not reachable "
       "at unix://" +
           refusing + " (the socket refused the connection)\n"},
      {tcp, "GET \"http://127.0.0.1:" + std::to_string(port) +
                "/version\": the Docker Engine is not reachable at " + tcp +
                " (Failed to connect to 127.0.0.1 port " +
                std::to_string(port)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.docker_host);
    ReplyPush("127.0.0.1:5055/x/y:v1", "127.0.0.1:5055", "t", true);
    vorn::harness::RunResult r = vorn::harness::Run(
        Invocation({"pushimage", "app", "local/app:1"}, c.docker_host));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(ErrorText(r).rfind(c.error, 0), 0u) << r.err;
  }
}

TEST_F(PushImageStandInTest, WrongArgumentCountsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"pushimage"}, "Missing vorn app name, run `vornadm list` to find one."},
      {{"pushimage", "app"},
       "Missing docker image name, run `docker images` to find one."},
      {{"pushimage", "app", "a:1", "b:2"},
       "Missing docker image name, run `docker images` to find one."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size());
    vorn::harness::RunResult r =
        vorn::harness::Run(Invocation(c.args, "tcp://nowhere"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(ErrorText(r).rfind(c.message, 0), 0u) << r.err;
    EXPECT_TRUE(server_.Requests().empty());
  }
}

}  // namespace
