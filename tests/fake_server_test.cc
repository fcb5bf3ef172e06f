// The fake server's promise at the end of a test: every request was
// scripted and every scripted reply was reached, unless the test said
// otherwise.
#include "tests/fake_server.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <httplib.h>

namespace {

using vorn::harness::FakeServer;

// GET `path` from `server`; the status, or -1 when nothing came back.
int Get(const FakeServer& server, const std::string& path) {
  httplib::Client client("127.0.0.1", server.port());
  httplib::Result res = client.Get(path);
  return res ? res->status : -1;
}

TEST(FakeServerTest, AnExactConversationPasses) {
  FakeServer server;
  server.Reply("GET", "/a", 200, "{}");
  EXPECT_EQ(Get(server, "/a"), 200);
  EXPECT_TRUE(server.Unused().empty());
}

TEST(FakeServerTest, AnUnexpectedRequestFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(
      {
        FakeServer server;
        EXPECT_EQ(Get(server, "/nobody?x=1"), 599);
      },
      "unexpected request GET /nobody?x=1");
}

TEST(FakeServerTest, AnUnusedReplyFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(
      {
        FakeServer server;
        server.Reply("POST", "/never", 200, "");
      },
      "scripted reply never used: POST /never");
}

// A reply replaced before anything reached it was scripted for nothing,
// and its successor has to be reached on its own.
TEST(FakeServerTest, ReplacedRepliesCountOnTheirOwn) {
  EXPECT_NONFATAL_FAILURE(
      {
        FakeServer server;
        server.Reply("GET", "/a", 404, "");
        server.Reply("GET", "/a", 200, "");
        EXPECT_EQ(Get(server, "/a"), 200);
      },
      "scripted reply never used: GET /a (replaced)");
  EXPECT_NONFATAL_FAILURE(
      {
        FakeServer server;
        server.Reply("GET", "/a", 200, "");
        EXPECT_EQ(Get(server, "/a"), 200);
        server.Reply("GET", "/a", 404, "");
      },
      "scripted reply never used: GET /a");
  FakeServer server;
  server.Reply("GET", "/a", 404, "");
  EXPECT_EQ(Get(server, "/a"), 404);
  server.Reply("GET", "/a", 200, "");
  EXPECT_EQ(Get(server, "/a"), 200);
}

TEST(FakeServerTest, OptingOutSilencesOnlyWhatItNames) {
  {
    FakeServer server;
    server.AllowUnexpectedRequests();
    server.AllowUnusedReplies();
    server.Reply("GET", "/maybe", 200, "");
    EXPECT_EQ(Get(server, "/other"), 599);
  }
  EXPECT_NONFATAL_FAILURE(
      {
        FakeServer server;
        server.AllowUnusedReplies();
        EXPECT_EQ(Get(server, "/other"), 599);
      },
      "unexpected request GET /other");
  EXPECT_NONFATAL_FAILURE(
      {
        FakeServer server;
        server.AllowUnexpectedRequests();
        server.Reply("GET", "/maybe", 200, "");
      },
      "scripted reply never used: GET /maybe");
}

}  // namespace
