// How every address of vorn-local serves, from outside: Host names the
// loopback or is refused, header values reach the handlers as sent,
// bodies that trickle in hold nobody up, and a release of the largest size
// uploads with the service's memory bounded. Black-box: the real
// vorn-local on ports the kernel picks, raw sockets and the real vornadm.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/scope_guard.h"
#include "http/test_socket.h"
#include "local/testing/local_cloud.h"
#include "tests/harness.h"

namespace vorn::local {
namespace {

using http::testing::ConnectToLoopback;
using http::testing::SendAll;
using ::testing::HasSubstr;
using testing::LocalTest;

// Everything the server sends until it closes or a wait of `bound` (a
// safety limit only) runs out.
std::string ReadAll(int fd,
                    std::chrono::seconds bound = std::chrono::seconds(60)) {
  std::string in;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(bound.count() * 1000)) <= 0) break;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  return in;
}

// One request on a new connection that says it is the last; the whole
// reply, head and body.
std::string Exchange(int port, const std::string& request) {
  const int fd = ConnectToLoopback(port);
  if (fd < 0) return std::string();
  ScopeGuard closing([fd] { close(fd); });
  if (!SendAll(fd, request)) return std::string();
  return ReadAll(fd);
}

std::string StatusLine(const std::string& reply) {
  return reply.substr(0, reply.find("\r\n"));
}

// A Host that names anything but the loopback is refused at every address
// (421) before any handler runs; an app's name under "localhost" is the
// apps address's alone.
TEST_F(LocalTest, EveryAddressAnswersOnlyToTheLoopbacksNames) {
  Start();
  struct Case {
    const char* service;
    const char* host;
    const char* status;
  };
  const Case cases[] = {
      {"acc", "evil.example", "HTTP/1.1 421 "},
      {"vornhub", "127.0.0.1.evil.example:80", "HTTP/1.1 421 "},
      {"vornlog", "evil.example", "HTTP/1.1 421 "},
      {"up", "evil.example", "HTTP/1.1 421 "},
      {"apps", "evil.example", "HTTP/1.1 421 "},
      {"console", "evil.example", "HTTP/1.1 421 "},
      {"vornhub", "myapp.localhost", "HTTP/1.1 421 "},
      // The router itself answers: there is no such app.
      {"apps", "myapp.localhost:8080", "HTTP/1.1 404 "},
      {"vornhub", "localhost", "HTTP/1.1 404 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.host);
    const std::string reply =
        Exchange(Port(c.service), std::string("GET /x/y HTTP/1.1\r\nHost: ") +
                                      c.host + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(StatusLine(reply).substr(0, 13), c.status) << reply;
  }
}

// The routes match the decoded path, so an escaped "/" inside a segment
// would reach a route it does not name: such a path is not found, at every
// address whose routes are paths (each of these would be served unescaped).
TEST_F(LocalTest, PathsThatHideASlashInASegmentAreNotFound) {
  Start();
  const std::string token = Token();
  ASSERT_FALSE(token.empty());
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  struct Case {
    const char* service;
    std::string request_line;
  };
  const Case cases[] = {
      {"vornhub", "GET /v1/vorn/vorns%2Fself HTTP/1.1"},
      {"vornhub", "GET /v1/vorn/vorns%2fself HTTP/1.1"},
      {"vornlog", "GET /vorn/log/v1%2Frealtimelog?type=app&fop=x HTTP/1.1"},
      {"acc", "POST /oauth2%2Ftoken HTTP/1.1"},
      {"console", "GET /api%2Fsession HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request_line);
    const std::string reply = Exchange(
        Port(c.service), c.request_line +
                             "\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                             auth + "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 404 Not Found");
    EXPECT_THAT(reply, HasSubstr("\r\n\r\n{\"error\":\"not found\"}"));
  }
}

// The hub echoes X-Reqid: an escaped line break in it stays escaped, so no
// header can be smuggled into a handler's view; a bare CR is no header at
// all (400).
TEST_F(LocalTest, HeaderValuesReachTheHandlersAsSent) {
  Start();
  const std::string token = Token();
  ASSERT_FALSE(token.empty());
  const std::string sent = "a%0D%0AX-Vorn-Account%3A%201001";
  const std::string reply =
      Exchange(Port("vornhub"),
               "GET /v1/vorn/vorns HTTP/1.1\r\n"
               "Host: 127.0.0.1\r\nConnection: close\r\n"
               "Authorization: Bearer " +
                   token + "\r\nX-Reqid: " + sent + "\r\n\r\n");
  EXPECT_EQ(StatusLine(reply), "HTTP/1.1 200 OK");
  EXPECT_THAT(reply, HasSubstr("\r\nX-Reqid: " + sent + "\r\n"));
  const std::string bare_cr = Exchange(Port("vornhub"),
                                       "GET /v1/vorn/vorns HTTP/1.1\r\nHost: "
                                       "127.0.0.1\r\nX-Reqid: a\rb\r\n\r\n");
  EXPECT_EQ(StatusLine(bare_cr), "HTTP/1.1 400 Bad Request");
}

// Forty connections that send one body byte every 2 s hold no worker of
// the hub: `vornadm list` answers all the while.
TEST_F(LocalTest, SlowBodiesLeaveTheHubAnswering) {
  Start();
  PasswordLogin();
  const std::string token = Token();
  ASSERT_FALSE(token.empty());
  std::vector<int> slow;
  ScopeGuard close_slow([&slow] {
    for (int fd : slow) close(fd);
  });
  for (int i = 0; i < 40; ++i) {
    const int fd = ConnectToLoopback(Port("vornhub"));
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
    ASSERT_TRUE(SendAll(fd,
                        "POST /v1/vorn/vorns HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Authorization: Bearer " +
                            token +
                            "\r\nContent-Type: application/x-www-form-"
                            "urlencoded\r\nContent-Length: 100\r\n\r\nn"));
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const harness::RunResult list = Vornadm({"list"});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (int fd : slow) ASSERT_TRUE(SendAll(fd, "a"));
  }
}

// Every connection is a descriptor: vorn-local takes all the open files the
// hard limit allows, whatever soft limit it was started with.
TEST_F(LocalTest, TheLimitOfOpenFilesIsRaisedToTheHardOne) {
  // Started with a soft limit below the hard one, which it inherits.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256) GTEST_SKIP() << "the hard limit is too low";
  rlimit lower = saved;
  lower.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lower), 0);
  {
    ScopeGuard restore([&saved] { setrlimit(RLIMIT_NOFILE, &saved); });
    Start();
  }
  std::ifstream limits("/proc/" + std::to_string(service_->pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, hard) << line;
    return;
  }
  ADD_FAILURE() << "no limit of open files in /proc/<pid>/limits";
}

// Peak resident memory of process `pid` in KiB (VmHWM), -1 when unknown.
long PeakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// A release of exactly the largest size (1 GiB) uploads, its form around
// it, and the service's memory grows by a small part of it: the archive
// goes to disk as it comes. (ASan's quarantine alone would hold hundreds
// of MiB of freed buffers: it is turned off for the service.)
TEST_F(LocalTest, AReleaseOfTheLargestSizeUploadsWithBoundedMemory) {
  setenv("ASAN_OPTIONS", "quarantine_size_mb=0:detect_leaks=0", 1);
  ScopeGuard restore([] { unsetenv("ASAN_OPTIONS"); });
  Start();
  PasswordLogin();
  ASSERT_EQ(Vornadm({"reg", "largest"}).exit_code, 0);
  const UploadGrant grant = IssueUpload("largest");
  ASSERT_FALSE(grant.token.empty());
  const uint64_t release = uint64_t{1} << 30;
  const std::string before_file =
      "--B\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" +
      grant.token +
      "\r\n--B\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\n" +
      grant.key +
      "\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"k.tar\"\r\nContent-Type: application/x-tar\r\n\r\n";
  const std::string after_file = "\r\n--B--\r\n";
  const long peak_before = PeakKiB(service_->pid());
  ASSERT_GT(peak_before, 0);
  const int fd = ConnectToLoopback(Port("up"));
  ASSERT_GE(fd, 0);
  ScopeGuard closing([fd] { close(fd); });
  ASSERT_TRUE(SendAll(
      fd,
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
          std::to_string(before_file.size() + release + after_file.size()) +
          "\r\n\r\n" + before_file));
  const std::string block(4 << 20, 'v');
  for (uint64_t sent = 0; sent < release; sent += block.size()) {
    ASSERT_TRUE(SendAll(fd, block)) << "after " << sent << " bytes";
  }
  ASSERT_TRUE(SendAll(fd, after_file));
  const std::string reply = ReadAll(fd, std::chrono::seconds(120));
  EXPECT_EQ(StatusLine(reply), "HTTP/1.1 200 OK") << reply.substr(0, 400);
  EXPECT_THAT(reply, HasSubstr("\"version\":1"));
  const long grown = PeakKiB(service_->pid()) - peak_before;
  EXPECT_LT(grown, 160 * 1024) << "KiB more at the peak than before";
}

}  // namespace
}  // namespace vorn::local
