/*
 * Checks the signing transport and SignRequest against signatures computed separately from the
 * text that ought to be signed. A fake transport records what would have gone out, so the tests
 * can compare headers, body bytes and even the identity of the body object. Stream bodies count
 * their reads and raise a shared flag when closed, which shows whether a body was buffered, left
 * alone or released. The cases cover plain signing, bodies already in memory, buffering failures,
 * unknown lengths and foreign hops.
 */
#include "auth/digest.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "auth/fake_transport_test.h"
#include "codec/codec.h"

namespace vorn::auth::digest {
namespace {

using testing::FakeTransport;
using testing::StreamBody;

const Mac kMac{"ak-1", "secret key bytes"};

// The header the algorithm gives for `data`, computed independently of the
// signer.
std::string ExpectedHeader(const Mac& mac, const std::string& data) {
  // Uses the one-shot HMAC over the whole text, where the signer feeds its pieces in one by one; a
  // piece missing or out of order gives another signature.
  vorn::Result<std::string> sum = codec::HmacSha1Sum(mac.SecretKey, data);
  EXPECT_TRUE(sum.ok());
  return "Mivo " + mac.AccessKey + ":" +
         codec::Base64Encode(sum.value, codec::kBase64Url);
}

http::Request Post(std::string url, std::string content_type,
                   std::string body) {
  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.header.Set("Content-Type", std::move(content_type));
  // Read before the body is moved away on the next line. Tests that need a false length overwrite
  // it afterwards.
  req.content_length = static_cast<int64_t>(body.size());
  req.body = std::make_unique<StreamBody>(std::move(body));
  return req;
}

// One request and the exact text its signature must cover. body_buffered says whether signing has
// to replace the stream, which is expected just for the exact form content type.
struct SignCase {
  const char* name;
  const char* method;
  const char* url;
  const char* content_type;  // nullptr: none
  const char* body;          // nullptr: no body
  const char* signed_data;
  bool body_buffered;
};

TEST(DigestTransport, SignsPathQueryAndFormBodies) {
  const SignCase cases[] = {
      {"get without query", "GET", "http://hub.test/v1/vorn/vorns", nullptr,
       nullptr, "/v1/vorn/vorns\n", false},
      {"get with query", "GET", "http://hub.test/v1/vorn/vorns?a=1&b=2",
       nullptr, nullptr, "/v1/vorn/vorns?a=1&b=2\n", false},
      {"escaped blank in path", "GET", "http://hub.test/v1/a%20b/c", nullptr,
       nullptr, "/v1/a b/c\n", false},
      {"form post", "POST", "http://hub.test/v1/vorn/x",
       "application/x-www-form-urlencoded", "vorn=x&acl_mode=2",
       "/v1/vorn/x\nvorn=x&acl_mode=2", true},
      {"form post with charset", "POST", "http://hub.test/v1/vorn/x",
       "application/x-www-form-urlencoded; charset=utf-8", "vorn=x",
       "/v1/vorn/x\n", false},
      {"json post", "POST", "http://hub.test/v1/vorn/x?q=1", "application/json",
       "{\"a\":1}", "/v1/vorn/x?q=1\n", false},
  };
  for (const SignCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeTransport>();
    Transport t(kMac, fake);

    http::Request req;
    req.method = c.method;
    req.url = c.url;
    // A header left from before, to show that signing replaces it; the comparison of the full list
    // of values below would catch a second one.
    req.header.Set("Authorization", "Bearer stale");
    if (c.content_type) req.header.Set("Content-Type", c.content_type);
    // Kept for comparing addresses after the request has been moved away, so it is not
    // dereferenced.
    StreamBody* original = nullptr;
    // Shared with the body so that the flag can still be read once the body is gone.
    auto closed = std::make_shared<bool>(false);
    if (c.body) {
      auto body = std::make_unique<StreamBody>(c.body, closed);
      original = body.get();
      req.content_length = static_cast<int64_t>(std::string(c.body).size());
      req.body = std::move(body);
    }

    vorn::Result<http::Response> r = t.RoundTrip(std::move(req));
    ASSERT_TRUE(r.ok()) << r.err.Text();
    ASSERT_EQ(fake->sent.size(), 1u);
    const testing::Sent& sent = fake->sent[0];
    EXPECT_EQ(sent.header.Values("Authorization"),
              std::vector<std::string>{ExpectedHeader(kMac, c.signed_data)});
    std::string value = sent.header.Get("Authorization");
    // A SHA-1 sum has 20 bytes: the first 18 encode to 24 characters, the last 2 to three
    // characters and one "=", 28 together.
    EXPECT_EQ(value.size(), std::string("Mivo ak-1:").size() + 28);
    EXPECT_EQ(value.back(), '=');
    if (c.body) {
      EXPECT_EQ(sent.body, c.body);
      // An unsigned body reaches the sender as the very stream it was.
      EXPECT_EQ(sent.body_object == original, !c.body_buffered);
      EXPECT_TRUE(*closed) << "closing the sent body closes the original";
    }
  }
}

// A body already in memory must be signed and sent as the same object, and from its first byte
// even if someone has read part of it.
TEST(DigestTransport, BytesBodyIsSignedInPlaceAndSentWhole) {
  auto fake = std::make_shared<FakeTransport>();
  Transport t(kMac, fake);
  http::Request req;
  req.method = "POST";
  req.url = "http://hub.test/p";
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  auto body = std::make_unique<http::BytesBody>("a=1&b=2");
  char skip[2];
  ASSERT_TRUE(body->Read(skip, 2).ok());  // half-read before it is signed
  // The address is noted before ownership passes to the request; an equal address on the sending
  // side proves that no copy was put in its place.
  const http::Body* identity = body.get();
  req.content_length = 7;
  req.body = std::move(body);

  ASSERT_TRUE(t.RoundTrip(std::move(req)).ok());
  ASSERT_EQ(fake->sent.size(), 1u);
  EXPECT_EQ(fake->sent[0].body_object, identity);
  EXPECT_EQ(fake->sent[0].body, "a=1&b=2");
  EXPECT_EQ(fake->sent[0].header.Get("Authorization"),
            ExpectedHeader(kMac, "/p\na=1&b=2"));
}

// Each failure is provoked twice on one request, first through SignRequest and then through the
// transport, which must return the same error and send nothing.
TEST(DigestTransport, BufferingFailuresSendNothing) {
  struct Case {
    const char* name;
    int64_t declared;
    size_t actual;
    const char* error;
    bool untouched;  // nothing read from the body
  };
  // The second case declares one byte too many but holds just 10, so the refusal can come from the
  // declared length alone. The third runs dry after 3 of 10 bytes, which shows only by reading.
  const Case cases[] = {
      {"declared empty", 0, 0, "no body", true},
      {"declared over the limit", kMaxSignedBody + 1, 10, "too large body",
       true},
      {"shorter than declared", 10, 3, "unexpected EOF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeTransport>();
    Transport t(kMac, fake);
    http::Request req =
        Post("http://hub.test/p", "application/x-www-form-urlencoded",
             std::string(c.actual, 'x'));
    // Replaces the true length set by Post with the one under test.
    req.content_length = c.declared;
    // The cast holds because Post puts a StreamBody into every request it builds.
    auto* body = static_cast<StreamBody*>(req.body.get());
    int reads_before = body->reads;

    vorn::Result<std::string> sig = SignRequest(kMac, req, true);
    EXPECT_EQ(sig.err.Text(), c.error);
    if (c.untouched) {
      EXPECT_EQ(req.body.get(), body);
      EXPECT_EQ(body->reads, reads_before);
    }
    // The short body was drained by the first attempt, so this one reads 0 of 10 bytes and ends
    // with the same error.
    vorn::Result<http::Response> r = t.RoundTrip(std::move(req));
    EXPECT_EQ(r.err.Text(), c.error);
    EXPECT_TRUE(fake->sent.empty());
  }
}

TEST(DigestSignRequest, UnknownLengthOverLimitIsRestored) {
  // BufferBody reads one byte past the limit before it gives up, so 99 of the 100 extra bytes are
  // still in the stream. The restored body has to join both pieces.
  std::string data(static_cast<size_t>(kMaxSignedBody) + 100, 'a');
  // Marks at an uneven distance make a lost, repeated or shifted block visible, which a run of
  // equal letters would hide.
  for (size_t i = 0; i < data.size(); i += 997) data[i] = 'z';
  auto closed = std::make_shared<bool>(false);
  http::Request req;
  req.method = "POST";
  req.url = "http://hub.test/p";
  req.content_length = -1;
  req.body = std::make_unique<StreamBody>(data, closed);

  vorn::Result<std::string> sig = SignRequest(kMac, req, true);
  EXPECT_EQ(sig.err.Text(), "too large body");
  ASSERT_NE(req.body, nullptr);
  // Reads through the seam between the bytes already taken and the unread rest.
  vorn::Result<std::string> again = http::ReadAll(*req.body);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again.value == data)
      << "restored body differs, size " << again.value.size();
  // Closing the replacement has to reach the original stream, which it now owns.
  EXPECT_TRUE(req.body->Close().ok());
  EXPECT_TRUE(*closed);
}

// No method or content type is set: SignRequest uses neither, as the caller decides whether the
// body counts. The escaped %41 in the query must be signed as written, not as "A".
TEST(DigestSignRequest, UnknownLengthWithinLimitIsBuffered) {
  http::Request req;
  req.url = "http://hub.test/p?x=%41";
  req.content_length = -1;
  req.body = std::make_unique<StreamBody>("k=v");
  vorn::Result<std::string> sig = SignRequest(kMac, req, true);
  ASSERT_TRUE(sig.ok()) << sig.err.Text();
  EXPECT_EQ("Mivo " + sig.value, ExpectedHeader(kMac, "/p?x=%41\nk=v"));
  // The stream was used up by signing, so these bytes can come only from the buffered copy, which
  // must still stand at its start.
  EXPECT_EQ(http::ReadAll(*req.body).value, "k=v");
}

// The flag alone makes the hop foreign; the transport compares no hosts. The old header must be
// removed, not merely left unrenewed.
TEST(DigestTransport, ForeignRedirectHopCarriesNoCredentials) {
  auto fake = std::make_shared<FakeTransport>();
  Transport t(kMac, fake);
  http::Request req;
  req.url = "http://elsewhere.test/p";
  req.header.Set("Authorization", "Mivo leaked");
  req.foreign_redirect = true;
  ASSERT_TRUE(t.RoundTrip(std::move(req)).ok());
  ASSERT_EQ(fake->sent.size(), 1u);
  EXPECT_FALSE(fake->sent[0].header.Has("Authorization"));
}

}  // namespace
}  // namespace vorn::auth::digest
