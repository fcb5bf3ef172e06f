// GuardedServer in this process on a loopback port the kernel picks, driven
// by raw client sockets: who waits for a worker, who is turned away, and
// what ends a connection.
#include "local/net/connections.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "local/testing/raw_http.h"

namespace vorn::local {
namespace {

using testing::ReadReply;
using Reply = testing::RawReply;

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool Send(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(text.size());
}

// Whether anything (bytes or the end) has come on `fd` by now.
bool HasAnswered(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

std::string Get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

class GuardedServerTest : public ::testing::Test {
 protected:
  void Start(ConnectionLimits limits, time_t keep_alive_seconds = 5) {
    server_ = std::make_unique<GuardedServer>(limits);
    server_->set_keep_alive_timeout(keep_alive_seconds);
    server_->Get("/hold",
                 [this](const httplib::Request&, httplib::Response& res) {
                   std::unique_lock<std::mutex> lock(mu_);
                   ++held_;
                   changed_.notify_all();
                   // A safety bound only: the test opens the gate.
                   changed_.wait_for(lock, std::chrono::seconds(30),
                                     [this] { return open_; });
                   res.set_content("held", "text/plain");
                 });
    server_->Get("/now", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("now", "text/plain");
    });
    port_ = server_->Bind("127.0.0.1", 0);
    ASSERT_GT(port_, 0);
    listener_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(server_->is_running());
  }

  void TearDown() override {
    OpenGate();
    if (server_) server_->stop();
    if (listener_.joinable()) listener_.join();
    for (int fd : fds_) close(fd);
  }

  int Open() {
    const int fd = Connect(port_);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }

  // Until `n` requests are inside /hold (a bound on the wait).
  bool WaitForHeld(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return held_ >= n; });
  }
  void OpenGate() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

  std::unique_ptr<GuardedServer> server_;
  int port_ = 0;
  std::thread listener_;
  std::vector<int> fds_;
  std::mutex mu_;
  std::condition_variable changed_;
  int held_ = 0;
  bool open_ = false;
};

// Every worker busy: the next connections wait, within the queue, for their
// turn instead of hearing 503; only one beyond workers + queue does.
TEST_F(GuardedServerTest, BusyWorkersQueueConnectionsAndRefuseOnlyBeyond) {
  Start({.workers = 2, .queue = 3});
  std::vector<int> held{Open(), Open()};
  for (int fd : held) ASSERT_TRUE(Send(fd, Get("/hold")));
  ASSERT_TRUE(WaitForHeld(2));
  std::vector<int> queued{Open(), Open(), Open()};
  for (int fd : queued) ASSERT_TRUE(Send(fd, Get("/now")));
  const int beyond = Open();
  Reply refused = ReadReply(beyond);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "{\"error\":\"too many connections\"}");
  for (int fd : queued) EXPECT_FALSE(HasAnswered(fd)) << "answered by a worker";
  OpenGate();
  for (int fd : held) EXPECT_EQ(ReadReply(fd).body, "held");
  for (int fd : queued) {
    Reply r = ReadReply(fd);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "now");
  }
}

// Connections that wait for their next request, or whose heads are still
// coming, hold no worker: with far more of them than workers, and times
// long enough that none of them ends, a whole request is answered at once.
TEST_F(GuardedServerTest, IdleAndTricklingConnectionsHoldNoWorker) {
  Start({.head_time = std::chrono::seconds(300), .workers = 2, .queue = 16},
        300);
  for (int i = 0; i < 4; ++i) Open();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(Send(Open(), "GET /now HTTP/1.1\r\nX-Slow: 1\r\n"));
  }
  // One that was served keeps its connection, idle, as well.
  const int served = Open();
  ASSERT_TRUE(Send(served, Get("/now")));
  EXPECT_EQ(ReadReply(served).body, "now");
  const int fd = Open();
  ASSERT_TRUE(Send(fd, Get("/now")));
  Reply r = ReadReply(fd, std::chrono::seconds(20));
  EXPECT_EQ(r.status, 200) << "idle connections held the workers";
  // And the trickling heads, once whole, are answered too.
  for (size_t i = 4; i < 8; ++i) {
    ASSERT_TRUE(Send(fds_[i], "\r\n"));
    EXPECT_EQ(ReadReply(fds_[i]).body, "now");
  }
}

// Requests sent back to back in one write are all answered in order, on the
// one connection: the second is whole before the first is answered.
TEST_F(GuardedServerTest, RequestsSentTogetherAreAnsweredInOrder) {
  Start({.workers = 2, .queue = 4});
  const int fd = Open();
  ASSERT_TRUE(Send(fd, Get("/now") + Get("/nothing-here") + Get("/now")));
  EXPECT_EQ(ReadReply(fd).status, 200);
  EXPECT_EQ(ReadReply(fd).status, 404);
  Reply third = ReadReply(fd);
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(third.body, "now");
}

// A head beyond its size or its time is answered as far as it got and the
// connection ends: it never turns into a stream of replies to its pieces.
TEST_F(GuardedServerTest, AHeadBeyondItsLimitsEndsTheConnection) {
  struct Case {
    const char* name;
    ConnectionLimits limits;
    std::string head;  // sent at once, never finished unless it is whole
  } cases[] = {
      {"too long",
       {.head_bytes = 1024, .workers = 2, .queue = 4},
       "GET /now HTTP/1.1\r\nX-Long: " + std::string(4000, 'x') + "\r\n"},
      {"too slow",
       {.head_time = std::chrono::milliseconds(300), .workers = 2, .queue = 4},
       "GET /now HTTP/1.1\r\nX-Slow: 1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.limits);
    const int fd = Open();
    ASSERT_TRUE(Send(fd, c.head));
    Reply r = ReadReply(fd, std::chrono::seconds(30), true);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.closed);
    TearDown();
    server_.reset();
    fds_.clear();
  }
}

// Stopping ends the connections that wait and lets a request being run
// finish with its reply.
TEST_F(GuardedServerTest, StopLetsARunningRequestFinishAndEndsTheRest) {
  Start({.workers = 2, .queue = 4});
  const int idle = Open();
  const int running = Open();
  ASSERT_TRUE(Send(running, Get("/hold")));
  ASSERT_TRUE(WaitForHeld(1));
  std::thread stopper([this] { server_->stop(); });
  OpenGate();
  EXPECT_EQ(ReadReply(running).body, "held");
  stopper.join();
  listener_.join();
  char c;
  pollfd p{idle, POLLIN, 0};
  ASSERT_GT(poll(&p, 1, 30000), 0);
  EXPECT_EQ(recv(idle, &c, 1, 0), 0) << "an idle connection outlived the stop";
}

// The backlog the kernel reports for the listening socket (`ss -ltn`'s
// Send-Q) is the one of the limits, not the library's own.
TEST_F(GuardedServerTest, ListensWithTheBacklogOfTheLimits) {
  if (std::system("command -v ss >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ss (iproute2) is not installed";
  }
  Start({.workers = 2, .queue = 4, .backlog = 77});
  EXPECT_EQ(testing::ListenBacklog(port_), 77);
}

}  // namespace
}  // namespace vorn::local
