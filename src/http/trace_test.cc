/*
 * Checks how the trace masks secrets, first on text alone and then over a whole exchange. One test
 * hands bodies and a URL straight to the masking functions; the other sends a form through a
 * tracing transport wrapped around the curl one and searches the captured text.
 */
#include "http/trace.h"

#include <gtest/gtest.h>

#include <sstream>

#include "http/test_peer.h"

namespace vorn::http {
namespace {

TEST(Trace, MaskedBodies) {
  struct Case {
    const char* type;
    std::string body;
    std::string want;
  };
  // The JSON that parses comes back with its members sorted by name, so "list" stands before
  // "nested" although it was sent after it. In the last case the escaped quote in a\"b must not
  // end the masked value early.
  const Case cases[] = {
      {"application/json",
       R"({"access_token":"AT","nested":{"Refresh_Token":"RT"},"list":[{"token":"T"}],"uid":7})",
       R"({"access_token":"***","list":[{"token":"***"}],"nested":{"Refresh_Token":"***"},"uid":7})"},
      {"application/x-www-form-urlencoded",
       "grant_type=password&username=me&password=p%26w&client_secret=cs",
       "grant_type=password&username=me&password=***&client_secret=***"},
      // Text of no known structure, and JSON that does not parse.
      {"text/plain", "token=abc and secret_key=xyz, tokens=kept",
       "token=*** and secret_key=***, tokens=kept"},
      {"application/json", R"({"password": "a\"b", "x": )",
       R"({"password": "***", "x": )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(MaskedBody(c.type, c.body), c.want);
  }
  EXPECT_EQ(MaskedUrl("http://h/p?a=1&access_token=x&b=2#f"),
            "http://h/p?a=1&access_token=***&b=2#f");
}

// The trace of one exchange: headers masked, the body shown, the counts.
TEST(Trace, OneExchange) {
  testing::MisbehavingPeer peer(testing::PeerAct::kCloseMidBody);
  // Declared before the transport that is given its address, so it outlives that transport.
  std::ostringstream out;
  TransportOptions options;
  RoundTripperPtr t =
      NewTracingTransport(NewCurlTransport(options), TraceLevel::kBody, &out);
  Request req;
  req.method = "POST";
  req.url = peer.Url("/v1/log?token=secret1");
  req.header.Set("Authorization", "Bearer secret2");
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  // These are 20 bytes, the sent count expected below; the masked form is shorter, so the count
  // has to come from the real body.
  const std::string form = "a=1&password=secret3";
  req.content_length = static_cast<int64_t>(form.size());
  req.body = std::make_unique<BytesBody>(form);
  Result<Response> r = t->RoundTrip(std::move(req));
  ASSERT_TRUE(r.ok()) << r.err.Text();
  (void)ReadAll(*r.value.body);
  (void)r.value.body->Close();
  // Taken after the close, since the byte counts are written only at the body's end or close.
  const std::string trace = out.str();
  for (const char* secret : {"secret1", "secret2", "secret3"}) {
    EXPECT_EQ(trace.find(secret), std::string::npos) << trace;
  }
  for (const std::string& want :
       {"* POST " + peer.Url("/v1/log?token=***") + "\n",
        std::string("> Authorization: ***\n"),
        std::string("> a=1&password=***\n"), std::string("< 200 OK ("),
        std::string("< 0123456789\n"),
        std::string(": 20 bytes sent, 10 bytes received in "),
        std::string("; the body broke off: ")}) {
    EXPECT_NE(trace.find(want), std::string::npos) << want << "\n" << trace;
  }
}

}  // namespace
}  // namespace vorn::http
