// The real binary behind a proxy that compresses a JSON reply nobody asked
// to have compressed: the command fails with the reason, and neither the
// parsed list nor the compressed bytes reach standard output.
#include <gtest/gtest.h>

#include <string>

#include "auth/oauth.h"
#include "auth/store.h"
#include "http/test_proxy.h"
#include "tests/harness.h"

namespace vorn::harness {
namespace {

TEST(EncodedReplyTest, ListFailsWithTheReasonAndPrintsNothing) {
  // '["alpha"]', as gzip makes it and as it is.
  const std::string gzipped(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\x8b\x56\x4a\xcc\x29\xc8\x48"
      "\x54\x8a\x05\x00\x03\xd3\x97\x03\x09\x00\x00\x00",
      29);
  const std::string plain = R"(["alpha"])";
  struct Case {
    const char* name;
    std::string encoding_field;
    std::string body;
    bool listed;
  };
  const Case cases[] = {
      {"gzip without being asked", "Content-Encoding: gzip\r\n", gzipped,
       false},
      {"not encoded", "", plain, true},
  };
  const std::string hub = "http://hub.invalid/v1/vorn";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::testing::TestProxy proxy(
        http::testing::ProxyAct::kAnswer,
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" +
            c.encoding_field +
            "Content-Length: " + std::to_string(c.body.size()) +
            "\r\nConnection: close\r\n\r\n" + c.body);
    TempDir home;
    auth::oauth::Token token;
    token.AccessToken = "tok";
    ASSERT_FALSE(auth::creds::SaveToken(home.path(), token, "xvorn"));
    home.WriteFile("hosts.json", R"({"vornhub": ")" + hub + R"("})");
    Invocation invocation;
    invocation.args = {"list", "--config", home.path() + "/hosts.json"};
    invocation.home = home.path();
    invocation.env = {{"http_proxy", proxy.Url()}};
    RunResult r = harness::Run(invocation);

    ASSERT_EQ(proxy.Heads().size(), 1u) << r.err;
    EXPECT_NE(proxy.Heads()[0].find("\r\nAccept-Encoding: identity\r\n"),
              std::string::npos)
        << proxy.Heads()[0];
    if (c.listed) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_NE(r.out.find("alpha"), std::string::npos) << r.out;
      continue;
    }
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("\"" + hub +
                         "/vorns\": the reply is encoded (Content-Encoding: "
                         "gzip) though only identity was accepted"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("\x1f\x8b"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace vorn::harness
