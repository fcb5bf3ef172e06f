// The strict server's promise at the end of a test: every request was
// scripted and every scripted reply was reached, unless the test said
// otherwise.
#include "http/testing/strict_server.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <httplib.h>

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

}  // namespace
