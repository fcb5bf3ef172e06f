// The server core in this process on a loopback port the kernel picks,
// driven by raw client sockets: who waits for a worker, who is turned away,
// what ends a connection, and how a request's head is judged.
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

#include "http/test_socket.h"
#include "local/net/server.h"
#include "local/testing/raw_http.h"

namespace vorn::local {
namespace {

using http::testing::ConnectToLoopback;
using http::testing::SendAll;
using testing::ReadReply;
using Raw = testing::RawReply;

// Whether anything (bytes or the end) has come on `fd` by now.
bool HasAnswered(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

std::string Get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerLimits limits) {
    server_ = std::make_unique<Server>(limits);
    server_->Get("/hold", [this](const Request&, Reply& res) {
      std::unique_lock<std::mutex> lock(mu_);
      ++held_;
      changed_.notify_all();
      // A safety bound only: the test opens the gate.
      changed_.wait_for(lock, std::chrono::seconds(30),
                        [this] { return open_; });
      res.set_content("held", "text/plain");
    });
    server_->Get("/now", [](const Request&, Reply& res) {
      res.set_content("now", "text/plain");
    });
    server_->Get("/echo", [](const Request& req, Reply& res) {
      res.set_content(req.get_header_value("X-Echo"), "text/plain");
    });
    server_->Post("/take", [](const Request& req, Reply& res) {
      res.set_content(req.body, "text/plain");
    });
    server_->Post("/refused", [](const Request&, Reply& res) {
      res.set_content("never", "text/plain");
    });
    server_->PostLater("/later", [this](const Request& req, LaterReply r) {
      std::lock_guard<std::mutex> lock(mu_);
      later_.emplace_back(req.body, std::move(r));
      changed_.notify_all();
    });
    server_->SetHeadCheck([](const Request& head, Reply& res) {
      if (head.path != "/refused") return false;
      ReplyError(res, 401, "bad token");
      return true;
    });
    port_ = server_->Bind("127.0.0.1", 0);
    ASSERT_GT(port_, 0);
    server_->Start();
  }

  void TearDown() override {
    OpenGate();
    if (server_) server_->Stop();
    for (int fd : fds_) close(fd);
  }

  int Open() {
    const int fd = ConnectToLoopback(port_);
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
  // Until `n` requests of /later wait for their replies.
  bool WaitForLater(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return later_.size() >= n; });
  }
  void OpenGate() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::vector<int> fds_;
  std::mutex mu_;
  std::condition_variable changed_;
  int held_ = 0;
  bool open_ = false;
  // The requests of /later: their bodies and their replies to come.
  std::vector<std::pair<std::string, LaterReply>> later_;
};

// Every worker busy: the next connections wait for their turn instead of
// hearing 503; only one beyond the connections allowed does.
TEST_F(ServerTest, BusyWorkersQueueConnectionsAndRefuseOnlyBeyond) {
  Start({.workers = 2, .max_connections = 5});
  std::vector<int> held{Open(), Open()};
  for (int fd : held) ASSERT_TRUE(SendAll(fd, Get("/hold")));
  ASSERT_TRUE(WaitForHeld(2));
  std::vector<int> queued{Open(), Open(), Open()};
  for (int fd : queued) ASSERT_TRUE(SendAll(fd, Get("/now")));
  const int beyond = Open();
  Raw refused = ReadReply(beyond);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "{\"error\":\"too many connections\"}");
  for (int fd : queued) EXPECT_FALSE(HasAnswered(fd)) << "answered by a worker";
  OpenGate();
  for (int fd : held) EXPECT_EQ(ReadReply(fd).body, "held");
  for (int fd : queued) {
    Raw r = ReadReply(fd);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "now");
  }
}

// A handler that answers later lets its worker go at once: with one worker
// and two requests waiting for their replies, a third is answered. A reply
// sent from another thread goes out as any other, a second Send does
// nothing, and a reply dropped unsent is a 500.
TEST_F(ServerTest, RepliesSentLaterHoldNoWorker) {
  Start({.workers = 1, .max_connections = 6});
  const int sent = Open();
  const int dropped = Open();
  // The two may reach the handler in either order: their bodies tell them
  // apart.
  for (auto [fd, body] : {std::pair{sent, "hi"}, std::pair{dropped, "no"}}) {
    ASSERT_TRUE(SendAll(fd,
                        "POST /later HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Content-Length: 2\r\n\r\n" +
                            std::string(body)));
  }
  ASSERT_TRUE(WaitForLater(2));
  const int other = Open();
  ASSERT_TRUE(SendAll(other, Get("/now")));
  EXPECT_EQ(ReadReply(other).body, "now");
  EXPECT_FALSE(HasAnswered(sent));
  std::thread([this] {
    std::lock_guard<std::mutex> lock(mu_);
    if (later_[0].first != "hi") std::swap(later_[0], later_[1]);
    Reply reply;
    reply.set_content(later_[0].first + " later", "text/plain");
    later_[0].second.Send(reply);
    reply.status = 418;
    later_[0].second.Send(reply);
    later_.pop_back();
  }).join();
  Raw r = ReadReply(sent);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hi later");
  EXPECT_EQ(ReadReply(dropped).status, 500);
}

// Connections that wait for their next request, or whose heads are still
// coming, hold no worker: with far more of them than workers, and times
// long enough that none of them ends, a whole request is answered at once.
TEST_F(ServerTest, IdleAndTricklingConnectionsHoldNoWorker) {
  Start({.head_time = std::chrono::seconds(300),
         .idle_time = std::chrono::seconds(300),
         .workers = 2,
         .max_connections = 16});
  for (int i = 0; i < 4; ++i) Open();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(SendAll(Open(), "GET /now HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  }
  // One that was served keeps its connection, idle, as well.
  const int served = Open();
  ASSERT_TRUE(SendAll(served, Get("/now")));
  EXPECT_EQ(ReadReply(served).body, "now");
  const int fd = Open();
  ASSERT_TRUE(SendAll(fd, Get("/now")));
  Raw r = ReadReply(fd, std::chrono::seconds(20));
  EXPECT_EQ(r.status, 200) << "idle connections held the workers";
  // And the trickling heads, once whole, are answered too.
  for (size_t i = 4; i < 8; ++i) {
    ASSERT_TRUE(SendAll(fds_[i], "\r\n"));
    EXPECT_EQ(ReadReply(fds_[i]).body, "now");
  }
}

// Requests sent back to back in one write are all answered in order, on the
// one connection: the second is whole before the first is answered.
TEST_F(ServerTest, RequestsSentTogetherAreAnsweredInOrder) {
  Start({.workers = 2, .max_connections = 6});
  const int fd = Open();
  ASSERT_TRUE(SendAll(fd, Get("/now") + Get("/nothing-here") + Get("/now")));
  EXPECT_EQ(ReadReply(fd).status, 200);
  EXPECT_EQ(ReadReply(fd).status, 404);
  Raw third = ReadReply(fd);
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(third.body, "now");
}

// A head beyond its size (431) or its time (400, as a head that does not
// parse) is answered and the connection ends: it never turns into a stream
// of replies to its pieces.
TEST_F(ServerTest, AHeadBeyondItsLimitsEndsTheConnection) {
  struct Case {
    const char* name;
    ServerLimits limits;
    std::string head;  // sent at once, never finished unless it is whole
    int status;
  } cases[] = {
      {"too long",
       {.head_bytes = 1024, .workers = 2, .max_connections = 6},
       "GET /now HTTP/1.1\r\nX-Long: " + std::string(4000, 'x') + "\r\n",
       431},
      {"too slow",
       {.head_time = std::chrono::milliseconds(300),
        .workers = 2,
        .max_connections = 6},
       "GET /now HTTP/1.1\r\nX-Slow: 1\r\n",
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.limits);
    const int fd = Open();
    ASSERT_TRUE(SendAll(fd, c.head));
    Raw r = ReadReply(fd, std::chrono::seconds(30), true);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.closed);
    TearDown();
    server_.reset();
    fds_.clear();
  }
}

// Stopping ends the connections that wait and lets a request being run
// finish with its reply.
TEST_F(ServerTest, StopLetsARunningRequestFinishAndEndsTheRest) {
  Start({.workers = 2, .max_connections = 6});
  const int idle = Open();
  const int running = Open();
  ASSERT_TRUE(SendAll(running, Get("/hold")));
  ASSERT_TRUE(WaitForHeld(1));
  std::thread stopper([this] { server_->Stop(); });
  OpenGate();
  EXPECT_EQ(ReadReply(running).body, "held");
  stopper.join();
  char c;
  pollfd p{idle, POLLIN, 0};
  ASSERT_GT(poll(&p, 1, 30000), 0);
  EXPECT_EQ(recv(idle, &c, 1, 0), 0) << "an idle connection outlived the stop";
}

// The backlog the kernel reports for the listening socket (`ss -ltn`'s
// Send-Q) is the one of the limits.
TEST_F(ServerTest, ListensWithTheBacklogOfTheLimits) {
  if (std::system("command -v ss >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ss (iproute2) is not installed";
  }
  Start({.workers = 2, .max_connections = 6, .backlog = 177});
  EXPECT_EQ(testing::ListenBacklog(port_), 177);
}

// What a head must be: a head that does not parse is answered 400, never
// dropped silently; Host names this machine's loopback (any port or none)
// or it is refused with 421, and a request without one gets 400. Header
// values reach the handler exactly as sent: an escaped line break stays
// escaped.
TEST_F(ServerTest, HeadsAreJudgedBeforeAnyHandler) {
  Start({.workers = 2, .max_connections = 16});
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;  // of a 200
  } cases[] = {
      {"loopback", Get("/now"), 200, "now"},
      {"localhost with a port",
       "GET /now HTTP/1.1\r\nHost: localhost:1\r\n\r\n", 200, "now"},
      {"IPv6 loopback", "GET /now HTTP/1.1\r\nHost: [::1]\r\n\r\n", 200, "now"},
      {"escaped line break",
       "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
       "X-Echo: a%0D%0AX-Vorn-Account%3A%201001\r\n\r\n",
       200, "a%0D%0AX-Vorn-Account%3A%201001"},
      {"bare CR in a value",
       "GET /now HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a\rb\r\n\r\n", 400, ""},
      {"bare CR ending a line",
       "GET /now HTTP/1.1\r\nHost: 127.0.0.1\rX-A: b\r\n\r\n", 400, ""},
      {"no request line", "\x01\x02 garbage\r\n\r\n", 400, ""},
      {"foreign host", "GET /now HTTP/1.1\r\nHost: example.org\r\n\r\n", 421,
       ""},
      {"a name rebound to loopback",
       "GET /now HTTP/1.1\r\nHost: 127.0.0.1.example.org\r\n\r\n", 421, ""},
      {"an app's name, at an address that serves none",
       "GET /now HTTP/1.1\r\nHost: app.localhost\r\n\r\n", 421, ""},
      {"no host", "GET /now HTTP/1.1\r\n\r\n", 400, ""},
      {"two hosts",
       "GET /now HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: example.org\r\n\r\n", 400,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = Open();
    ASSERT_TRUE(SendAll(fd, c.request));
    Raw r = ReadReply(fd, std::chrono::seconds(30), c.status != 200);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
    } else {
      EXPECT_TRUE(r.closed) << "a refused head left the connection open";
    }
  }
}

// A client that waits for "100 Continue" before its body hears it once the
// head passed its checks, and hears the refusal instead when it did not.
TEST_F(ServerTest, ExpectContinueIsAnsweredFromTheHead) {
  Start({.workers = 2, .max_connections = 8});
  auto head = [](const char* path) {
    return std::string("POST ") + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
           "Content-Length: 2\r\n\r\n";
  };
  const int taken = Open();
  ASSERT_TRUE(SendAll(taken, head("/take")));
  EXPECT_EQ(ReadReply(taken).status, 100);
  ASSERT_TRUE(SendAll(taken, "ok"));
  Raw r = ReadReply(taken);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  const int refused = Open();
  ASSERT_TRUE(SendAll(refused, head("/refused")));
  r = ReadReply(refused, std::chrono::seconds(30), true);
  EXPECT_EQ(r.status, 401);
  EXPECT_TRUE(r.closed);
}

// A body that trickles in holds no worker: with more such requests than
// workers, a whole request is still answered.
TEST_F(ServerTest, SlowBodiesHoldNoWorker) {
  Start({.workers = 2, .max_connections = 32});
  std::vector<int> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(Open());
    ASSERT_TRUE(SendAll(slow.back(),
                        "POST /take HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Content-Length: 4\r\n\r\nab"));
  }
  const int fd = Open();
  ASSERT_TRUE(SendAll(fd, Get("/now")));
  EXPECT_EQ(ReadReply(fd, std::chrono::seconds(20)).body, "now")
      << "slow bodies held the workers";
  for (int s : slow) {
    ASSERT_TRUE(SendAll(s, "cd"));
    EXPECT_EQ(ReadReply(s).body, "abcd");
  }
}

}  // namespace
}  // namespace vorn::local
