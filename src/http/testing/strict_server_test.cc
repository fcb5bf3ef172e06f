// The strict server's promise at the end of a test: every request was
// scripted and every scripted reply was reached, unless the test said
// otherwise.
#include "http/testing/strict_server.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using vorn::http::testing::StrictServer;

// GET `path` from `server`; the status, or -1 when nothing came back.
int Get(const StrictServer& server, const std::string& path) {
  httplib::Client client("127.0.0.1", server.port());
  httplib::Result res = client.Get(path);
  return res ? res->status : -1;
}

TEST(StrictServerTest, AnExactConversationPasses) {
  StrictServer server;
  server.Reply("GET", "/a", 200, "{}");
  EXPECT_EQ(Get(server, "/a"), 200);
  EXPECT_TRUE(server.Unused().empty());
}

TEST(StrictServerTest, AnUnexpectedRequestFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(
      {
        StrictServer server;
        EXPECT_EQ(Get(server, "/nobody?x=1"), 599);
      },
      "unexpected request GET /nobody?x=1");
}

TEST(StrictServerTest, AnUnusedReplyFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(
      {
        StrictServer server;
        server.Reply("POST", "/never", 200, "");
      },
      "scripted reply never used: POST /never");
}

// A reply replaced before anything reached it was scripted for nothing,
// and its successor has to be reached on its own.
TEST(StrictServerTest, ReplacedRepliesCountOnTheirOwn) {
  EXPECT_NONFATAL_FAILURE(
      {
        StrictServer server;
        server.Reply("GET", "/a", 404, "");
        server.Reply("GET", "/a", 200, "");
        EXPECT_EQ(Get(server, "/a"), 200);
      },
      "scripted reply never used: GET /a (replaced)");
  EXPECT_NONFATAL_FAILURE(
      {
        StrictServer server;
        server.Reply("GET", "/a", 200, "");
        EXPECT_EQ(Get(server, "/a"), 200);
        server.Reply("GET", "/a", 404, "");
      },
      "scripted reply never used: GET /a");
  StrictServer server;
  server.Reply("GET", "/a", 404, "");
  EXPECT_EQ(Get(server, "/a"), 404);
  server.Reply("GET", "/a", 200, "");
  EXPECT_EQ(Get(server, "/a"), 200);
}

TEST(StrictServerTest, OptingOutSilencesOnlyWhatItNames) {
  {
    StrictServer server;
    server.AllowUnexpectedRequests();
    server.AllowUnusedReplies();
    server.Reply("GET", "/maybe", 200, "");
    EXPECT_EQ(Get(server, "/other"), 599);
  }
  EXPECT_NONFATAL_FAILURE(
      {
        StrictServer server;
        server.AllowUnusedReplies();
        EXPECT_EQ(Get(server, "/other"), 599);
      },
      "unexpected request GET /other");
  EXPECT_NONFATAL_FAILURE(
      {
        StrictServer server;
        server.AllowUnexpectedRequests();
        server.Reply("GET", "/maybe", 200, "");
      },
      "scripted reply never used: GET /maybe");
}

// What a test of the client looks at: the target as sent, its query apart,
// and the client's port, which stays the same on a kept connection only
// when the test asks the server to keep it.
TEST(StrictServerTest, RecordsTargetsAndConnections) {
  struct Case {
    const char* name;
    size_t keep_alive;
    bool same_port;
  };
  const Case cases[] = {{"one request a connection", 1, false},
                        {"kept connection", 10, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StrictServer server(StrictServer::Options{c.keep_alive});
    server.Reply("GET", "/a", 204, "");
    httplib::Client client("127.0.0.1", server.port());
    client.set_keep_alive(true);
    ASSERT_TRUE(client.Get("/a?x=1&y=%20"));
    ASSERT_TRUE(client.Get("/a"));
    std::vector<vorn::http::testing::Recorded> seen = server.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/a?x=1&y=%20");
    EXPECT_EQ(seen[0].path, "/a");
    EXPECT_EQ(seen[0].query, "x=1&y=%20");
    EXPECT_EQ(seen[0].Param("y"), " ");
    EXPECT_EQ(seen[1].query, "");
    EXPECT_NE(seen[0].remote_port, 0);
    EXPECT_EQ(seen[0].remote_port == seen[1].remote_port, c.same_port);
  }
}

// Sends `bytes` on a fresh connection, reads until the server closes it,
// and returns what came back.
std::string Exchange(const StrictServer& server, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  std::string got;
  if (fd >= 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(bytes.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      got.append(buf, static_cast<size_t>(n));
    }
  }
  if (fd >= 0) ::close(fd);
  return got;
}

// The bytes as they came: the head with its spelling and order, a
// multipart body whole, and what a client sent past the length it
// announced.
TEST(StrictServerTest, KeepsTheBytesAsSent) {
  struct Case {
    const char* name;
    std::string request;
    std::string head;
    std::string body;
    std::string extra;
  };
  const std::string form =
      "--XY\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
      "--XY--\r\n";
  const Case cases[] = {
      {"plain body and more",
       "POST /p HTTP/1.1\r\nHost: h\r\nx-Odd:  v \r\nContent-Length: 3\r\n"
       "\r\nabcdef",
       "POST /p HTTP/1.1\r\nHost: h\r\nx-Odd:  v \r\nContent-Length: 3\r\n",
       "abc", "def"},
      {"multipart form",
       "POST /p HTTP/1.1\r\nHost: h\r\n"
       "Content-Type: multipart/form-data; boundary=XY\r\n"
       "Content-Length: " +
           std::to_string(form.size()) + "\r\n\r\n" + form,
       "POST /p HTTP/1.1\r\nHost: h\r\n"
       "Content-Type: multipart/form-data; boundary=XY\r\n"
       "Content-Length: " +
           std::to_string(form.size()) + "\r\n",
       form, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StrictServer server;
    server.Reply("POST", "/p", 200, "{}");
    EXPECT_EQ(Exchange(server, c.request).substr(0, 15), "HTTP/1.1 200 OK");
    std::vector<vorn::http::testing::Recorded> seen = server.Finish();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].head, c.head);
    EXPECT_EQ(seen[0].RequestLine(), "POST /p HTTP/1.1");
    EXPECT_EQ(seen[0].Header("X-ODD"), c.name[0] == 'p' ? "v" : "");
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].extra, c.extra);
  }
}

}  // namespace
