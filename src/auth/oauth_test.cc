/*
 * Tests the two grants, the expiry arithmetic, the token JSON and the authenticating round trip,
 * first against a scripted fake transport and then over loopback with the curl transport. The
 * OAuthTest fixture wires one fake and a hand-set clock into a Transport, so expiries can be
 * compared as exact numbers and requests inspected after the call. LoopbackAccount runs a server
 * whose handlers record what arrives in vectors guarded by a mutex; a test must not hold that
 * mutex while it sends a request.
 */
#include "auth/oauth.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/fake_transport_test.h"
#include "http/testing/strict_server.h"

namespace vorn::auth::oauth {
namespace {

using testing::FakeTransport;
using testing::Reply;
using testing::Sent;

// The fake answers without a network, so this host never has to resolve. Scripted answers also
// compare against this URL to tell a token request from a resource request.
constexpr char kTokenUrl[] = "http://acc.test/oauth2/token";

std::shared_ptr<Config> TestConfig(std::string token_url = kTokenUrl) {
  // Agent stays empty, which is why the token requests are expected to have no User-Agent header.
  auto c = std::make_shared<Config>();
  c->ClientId = "cid";
  c->ClientSecret = "csec";
  c->Scope = "all";
  c->TokenURL = std::move(token_url);
  return c;
}

class OAuthTest : public ::testing::Test {
 protected:
  OAuthTest() : fake(std::make_shared<FakeTransport>()), t(TestConfig(), fake) {
    // The lambda reads the member at each call, so assigning to clock moves time for the
    // transport.
    t.now = [this] { return clock; };
  }

  // Must be declared before the transport: members are initialised in declaration order, and the
  // transport's constructor receives this pointer.
  std::shared_ptr<FakeTransport> fake;
  Transport t;
  int64_t clock = 1000000;
};

// The reply has an unknown "scope" member, which must be ignored. The lifetime 3600 at clock
// 1000000 must come out as expiry 1003600, both in the result and in the transport's token.
TEST_F(OAuthTest, PasswordGrantSendsSortedFormAndMakesExpiryAbsolute) {
  fake->answer = [](const Sent&) {
    return Reply{200,
                 R"({"access_token":"A","refresh_token":"R","expires_in":3600,)"
                 R"("uid":7,"ssid":"S","scope":"ignored"})"};
  };
  TokenResult r = ExchangeByPassword(t, "u@x.com", "p&ss word");
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.token, (Token{"A", "R", 1000000 + 3600, 7, "S"}));
  EXPECT_EQ(t.Token, r.token);

  ASSERT_EQ(fake->sent.size(), 1u);
  const Sent& s = fake->sent[0];
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.url, kTokenUrl);
  EXPECT_EQ(s.header.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(s.header.Has("Authorization"));
  EXPECT_FALSE(s.header.Has("User-Agent"));
  // The keys are sorted, not in the order they were added. The username and password include
  // characters that need encoding: "&" becomes %26, a space becomes "+", and "@" becomes %40.
  EXPECT_EQ(s.body,
            "client_id=cid&client_secret=csec&grant_type=password&"
            "password=p%26ss+word&scope=all&username=u%40x.com");
}

// An explicit zero and a missing member must behave alike: the expiry stays 0 instead of becoming
// the current clock value, which would expire at once.
TEST_F(OAuthTest, ReplyWithoutLifetimeNeverExpires) {
  for (const char* reply :
       {R"({"access_token":"A","expires_in":0})", R"({"access_token":"A"})"}) {
    SCOPED_TRACE(reply);
    fake->answer = [&](const Sent&) { return Reply{200, reply}; };
    TokenResult r = ExchangeByPassword(t, "u", "p");
    ASSERT_EQ(r.code, 200);
    EXPECT_EQ(r.token.TokenExpiry, 0);
    EXPECT_FALSE(r.token.expired(INT64_MAX));
  }
}

// A lifetime is the peer's number; the sum with the clock must neither
// overflow nor turn a huge lifetime into a token that is always expired.
TEST_F(OAuthTest, HugeLifetimesSaturate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* expires_in;
    int64_t expiry;
    bool expired_much_later;
  };
  // With the clock at 1000000, the third lifetime adds up to exactly the maximum and the fourth is
  // the first to overflow. The most negative lifetime does not overflow here, as the positive
  // clock lifts it to the minimum plus 1000000, a time long past.
  const Case cases[] = {
      {"9223372036854775807", kMax, false},
      {"9223372036854775806", kMax, false},
      {"9223372036853775807", kMax, false},  // reaches the end exactly
      {"9223372036853775808", kMax, false},
      {"3600", 1000000 + 3600, true},
      {"-9223372036854775808", kMin + 1000000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_in);
    fake->answer = [&](const Sent&) {
      return Reply{200, std::string(R"({"access_token":"A","expires_in":)") +
                            c.expires_in + "}"};
    };
    TokenResult r = ExchangeByPassword(t, "u", "p");
    ASSERT_TRUE(r.err.ok()) << r.err.Text();
    EXPECT_EQ(r.token.TokenExpiry, c.expiry);
    // Asked one second below the maximum, because at the maximum itself even a saturated token
    // would count as expired.
    EXPECT_EQ(r.token.expired(kMax - 1), c.expired_much_later);
  }
  // The lower end is reached only with a negative clock value, so it is tested by calling the
  // function directly: minimum + 5 - 10 would fall 5 below the range.
  EXPECT_EQ(ExpiryAfter(kMin + 5, -10), kMin);
  EXPECT_EQ(ExpiryAfter(-5, kMin), kMin);
}

TEST_F(OAuthTest, TokenEndpointFailures) {
  struct Case {
    int status;
    const char* body;
    int code;
    const char* error;
  };
  // A zero error_code yields the HTTP status, a non-zero one such as 4031 replaces it, and an
  // unreadable error body leaves the status line as the message. Where the expected error is null
  // only the code is compared, as the text comes from the JSON decoder.
  const Case cases[] = {
      {401, R"({"error":"invalid_grant","error_code":0})", 401,
       "invalid_grant"},
      {400, R"({"error":"user locked","error_code":4031})", 4031,
       "user locked"},
      {403, R"({"error_code":12})", 12, "invalid response: 403 Forbidden"},
      {502, "", 502, "invalid response: 502 Bad Gateway"},
      {502, "<html>bad gateway</html>", 502,
       "invalid response: 502 Bad Gateway"},
      {200, "<html>", 9998, nullptr},
      {200, R"({"access_token":"A","uid":"seven"})", 9998, nullptr},
      // A refusal is one whatever its body claims.
      {401, R"({"error":"no","error_code":200,"access_token":"A"})", 401, "no"},
      {200, R"({"access_token":"","refresh_token":"R"})", 9998,
       "the token reply carries no access token"},
      {200, R"({"refresh_token":"R"})", 9998,
       "the token reply carries no access token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    fake->answer = [&](const Sent&) { return Reply{c.status, c.body}; };
    // Cleared each time, so a token found after the call can only have come from this case.
    t.Token.reset();
    TokenResult r = ExchangeByPassword(t, "u", "p");
    EXPECT_EQ(r.code, c.code);
    ASSERT_TRUE(r.err);
    if (c.error) {
      EXPECT_EQ(r.err.Text(), c.error);
    }
    EXPECT_FALSE(t.Token.has_value()) << "a failed grant installs no token";
  }
}

TEST_F(OAuthTest, MissingConfigOrToken) {
  // A default-constructed transport has no Config, while the fixture's has one but no Token, so
  // the two cover both messages.
  Transport bare;
  TokenResult r = ExchangeByPassword(bare, "u", "p");
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.err.Text(), "no Config supplied");

  http::Request req;
  req.url = "http://hub.test/x";
  EXPECT_EQ(bare.RoundTrip(std::move(req)).err.Text(), "no Config supplied");
  req.url = "http://hub.test/x";
  EXPECT_EQ(t.RoundTrip(std::move(req)).err.Text(), "no Token supplied");
  // Shows that these failures happen before anything reaches the inner transport.
  EXPECT_TRUE(fake->sent.empty());
}

TEST_F(OAuthTest, RenewsAtTheExpirySecondBeforeTheRequest) {
  // One script serves both endpoints; the renewal reply leaves out the refresh token, uid and ssid
  // on purpose.
  fake->answer = [](const Sent& s) {
    if (s.url == kTokenUrl) {
      return Reply{200, R"({"access_token":"NEW","expires_in":60})"};
    }
    return Reply{200, "ok"};
  };
  for (int64_t offset : {-1, 0}) {
    SCOPED_TRACE(offset);
    fake->sent.clear();
    // Subtracting the offset puts the expiry at clock + 1 for -1, still valid, and at clock for 0,
    // already expired. The pair pins the boundary to the exact second.
    t.Token = Token{"OLD", "R1", clock - offset, 5, "S"};
    http::Request req;
    req.url = "http://hub.test/v1/vorn/vorns";
    // An old credential from the caller must be replaced and not joined by a second value, hence
    // the comparison of the full list of values below.
    req.header.Set("Authorization", "Bearer stale");
    vorn::Result<http::Response> r = t.RoundTrip(std::move(req));
    ASSERT_TRUE(r.ok()) << r.err.Text();

    if (offset < 0) {
      ASSERT_EQ(fake->sent.size(), 1u);
      EXPECT_EQ(fake->sent[0].header.Values("Authorization"),
                std::vector<std::string>{"Bearer OLD"});
      continue;
    }
    // The order matters: the token request comes first, and the resource request after it must
    // already carry the new token.
    ASSERT_EQ(fake->sent.size(), 2u);
    EXPECT_EQ(fake->sent[0].body,
              "client_id=cid&client_secret=csec&grant_type=refresh_token&"
              "refresh_token=R1");
    EXPECT_FALSE(fake->sent[0].header.Has("Authorization"));
    EXPECT_EQ(fake->sent[1].header.Values("Authorization"),
              std::vector<std::string>{"Bearer NEW"});
    // Members missing from the reply keep their values.
    EXPECT_EQ(t.Token, (Token{"NEW", "R1", clock + 60, 5, "S"}));
  }
}

TEST_F(OAuthTest, FailedRenewalStopsTheRequest) {
  fake->answer = [](const Sent&) {
    return Reply{401, R"({"error":"invalid_grant"})"};
  };
  // An expiry equal to the clock counts as expired, which forces the renewal. The single recorded
  // request then proves that the resource request was held back.
  t.Token = Token{"OLD", "R1", clock, 0, ""};
  http::Request req;
  req.url = "http://hub.test/x";
  vorn::Result<http::Response> r = t.RoundTrip(std::move(req));
  EXPECT_EQ(r.err.Text(), "invalid_grant");
  ASSERT_EQ(fake->sent.size(), 1u);
  EXPECT_EQ(fake->sent[0].url, kTokenUrl);
}

TEST_F(OAuthTest, ForeignRedirectHopCarriesNoToken) {
  t.Token = Token{"SECRET", "R", clock, 0, ""};  // expired, yet not renewed
  http::Request req;
  req.url = "http://elsewhere.test/x";
  req.header.Set("Authorization", "Bearer SECRET");
  req.foreign_redirect = true;
  // Had a renewal been tried, the fake's default empty reply would not decode as a token and this
  // call would fail, so success and the single request below confirm that it was skipped.
  ASSERT_TRUE(t.RoundTrip(std::move(req)).ok());
  ASSERT_EQ(fake->sent.size(), 1u);
  EXPECT_FALSE(fake->sent[0].header.Has("Authorization"));
}

TEST(OAuthToken, JsonRoundTripAndDecoding) {
  vorn::Result<std::string> j =
      EncodeToken(Token{"a\"t", "rt", 1700000000, 4294967295u, "ss"});
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j.value,
            R"({"access_token":"a\"t","refresh_token":"rt",)"
            R"("expires_in":1700000000,"uid":4294967295,"ssid":"ss"})");
  Token back;
  ASSERT_TRUE(DecodeToken(j.value, back).ok());
  EXPECT_EQ(back, (Token{"a\"t", "rt", 1700000000, 4294967295u, "ss"}));

  struct Case {
    const char* json;
    bool fails;
    Token want;  // decoded into a token with Uid 1 and SSID "keep"
  };
  // Starting from Uid 1 and SSID "keep" tells a field left alone from one reset to its default. In
  // the case with uid -1 the access token before it is stored while the ssid after it is not,
  // because decoding stops at the faulty member. 4294967296 is one above the uid range.
  const Case cases[] = {
      {R"({"access_token":"A","other":[1,2]})", false, {"A", "", 0, 1, "keep"}},
      {R"({"access_token":"A","uid":-1,"ssid":"S"})",
       true,
       {"A", "", 0, 1, "keep"}},
      {R"({"access_token":"A","uid":4294967296})",
       true,
       {"A", "", 0, 1, "keep"}},
      {R"({"expires_in":"soon"})", true, {"", "", 0, 1, "keep"}},
      {R"({"expires_in":1.5})", true, {"", "", 0, 1, "keep"}},
      {R"([1])", true, {"", "", 0, 1, "keep"}},
      {R"({"access_token":)", true, {"", "", 0, 1, "keep"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Token tok{"", "", 0, 1, "keep"};
    vorn::Error err = DecodeToken(c.json, tok);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Text();
    EXPECT_EQ(tok, c.want);
  }
  // The byte 0xff never occurs in valid UTF-8, so the serialiser has to refuse it.
  EXPECT_FALSE(EncodeToken(Token{"\xff", "", 0, 0, ""}).ok());
}

// The token endpoint and a protected resource on loopback, reached through
// the real transport.
class LoopbackAccount : public ::testing::Test {
 protected:
  // Serves the token endpoint: a refused password grant for the password
  // "wrong", tokens T1 and then T2 otherwise.
  void ServeToken() {
    server_.Handle(
        "POST", "/oauth2/token",
        [this](const httplib::Request& req, httplib::Response& res) {
          // Guards the vectors that the test body reads as well.
          std::lock_guard<std::mutex> lock(mu_);
          token_bodies_.push_back(req.body);
          token_types_.push_back(req.get_header_value("Content-Type"));
          if (req.body.find("grant_type=password") != std::string::npos &&
              req.body.find("password=wrong") != std::string::npos) {
            // The refusal has no body, so the client has only the status line to report.
            res.status = 502;
            return;
          }
          // The body was appended above, so the first request sees a size of 1 and gets T1.
          // Refused requests count too, and clearing the vector starts again at T1.
          std::string access = token_bodies_.size() == 1 ? "T1" : "T2";
          res.set_content(
              R"({"access_token":")" + access +
                  R"(","refresh_token":"R","expires_in":60,"uid":3})",
              "application/json");
        });
  }
  // Serves the protected resource, noting each request's credential.
  void ServeResource() {
    server_.Handle("GET", "/v1/vorn/vorns",
                   [this](const httplib::Request& req, httplib::Response& res) {
                     std::lock_guard<std::mutex> lock(mu_);
                     auths_.push_back(req.get_header_value("Authorization"));
                     res.set_content("[]", "application/json");
                   });
  }
  std::string Base() const { return server_.Url(); }

  // Declared before the server, whose handlers use them until it stops.
  std::mutex mu_;
  std::vector<std::string> token_bodies_, token_types_, auths_;
  http::testing::StrictServer server_;
};

// The first grant at clock 50000 with a lifetime of 60 expires at 50060. The first fetch therefore
// uses T1, and the second, made in that very second, renews and uses T2.
TEST_F(LoopbackAccount, PasswordGrantThenRenewalOverTheWire) {
  ServeToken();
  ServeResource();
  Transport t(TestConfig(Base() + "/oauth2/token"), http::NewCurlTransport());
  int64_t clock = 50000;
  t.now = [&clock] { return clock; };

  TokenResult r = ExchangeByPassword(t, "me@example.com", "pw");
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(r.token, (Token{"T1", "R", 50060, 3, ""}));

  auto get = [&] {
    http::Request req;
    req.url = Base() + "/v1/vorn/vorns";
    vorn::Result<http::Response> resp = t.RoundTrip(std::move(req));
    if (resp.ok()) (void)resp.value.body->Close();
    // A request that got no reply gives -1, which no HTTP status equals, so the expectations on
    // 200 fail visibly.
    return resp.ok() ? resp.value.status_code : -1;
  };
  EXPECT_EQ(get(), 200);
  clock = 50060;  // the expiry second
  EXPECT_EQ(get(), 200);

  // Taken only after the last request: the handlers lock the same mutex, and holding it earlier
  // would block them.
  std::lock_guard<std::mutex> lock(mu_);
  ASSERT_EQ(token_bodies_.size(), 2u);
  EXPECT_EQ(token_bodies_[0],
            "client_id=cid&client_secret=csec&grant_type=password&password=pw&"
            "scope=all&username=me%40example.com");
  EXPECT_EQ(token_types_[0], "application/x-www-form-urlencoded");
  EXPECT_EQ(token_bodies_[1],
            "client_id=cid&client_secret=csec&grant_type=refresh_token&"
            "refresh_token=R");
  EXPECT_EQ(auths_, (std::vector<std::string>{"Bearer T1", "Bearer T2"}));
}

// The token requests carry the password or the refresh token: a redirect
// may move them on the same origin, never to another one. "localhost" is
// this very server under another host name, so a re-sent form would show up
// in token_bodies_.
TEST_F(LoopbackAccount, TokenRequestsAreNotRedirectedToAnotherOrigin) {
  auto move_to = [this](const std::string& path, int code,
                        const std::string& target) {
    server_.Handle(
        "POST", path,
        [code, target](const httplib::Request&, httplib::Response& res) {
          res.set_redirect(target, code);
        });
  };
  // Same port and path as the real endpoint, so only the host name makes it another origin.
  const std::string elsewhere =
      "http://localhost:" + std::to_string(server_.port()) + "/oauth2/token";
  ServeToken();  // reached by the redirect on the same origin alone
  move_to("/moved-307", 307, elsewhere);
  move_to("/moved-308", 308, elsewhere);
  move_to("/moved-here", 307, "/oauth2/token");
  struct Case {
    const char* path;
    bool refresh;  // the refresh-token grant rather than the password grant
    size_t token_requests;
  };
  // The last column counts the forms that reach the token endpoint. The two redirects to the other
  // host must deliver none, with either grant, and the one within the same origin must be
  // followed, which shows that redirects are not refused altogether.
  const Case cases[] = {
      {"/moved-307", false, 0},
      {"/moved-308", false, 0},
      {"/moved-307", true, 0},
      {"/moved-here", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.refresh ? " refresh" : " password"));
    {
      // The inner scope releases the mutex before the token request, whose handler needs it.
      std::lock_guard<std::mutex> lock(mu_);
      token_bodies_.clear();
    }
    Transport t(TestConfig(Base() + c.path), http::NewCurlTransport());
    vorn::Error err;
    if (c.refresh) {
      // The expiry of 1 plays no part, since refresh is called directly and does not look at it.
      t.Token = Token{"A", "R", 1, 0, ""};
      err = refresh(t).err;
    } else {
      err = ExchangeByPassword(t, "me@example.com", "pw").err;
    }
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_EQ(token_bodies_.size(), c.token_requests);
    if (c.token_requests == 0) {
      // The message names both the address first asked and the refused target.
      EXPECT_EQ(err.Text(), "POST \"" + Base() + c.path +
                                "\": refused to re-send a credential to \"" +
                                elsewhere + "\"");
    } else {
      EXPECT_TRUE(err.ok()) << err.Text();
    }
  }
}

TEST_F(LoopbackAccount, EmptyErrorReplyNamesTheStatusLine) {
  ServeToken();
  Transport t(TestConfig(Base() + "/oauth2/token"), http::NewCurlTransport());
  // The password "wrong" selects the handler's bare 502.
  TokenResult r = ExchangeByPassword(t, "me@example.com", "wrong");
  EXPECT_EQ(r.code, 502);
  EXPECT_EQ(r.err.Text(), "invalid response: 502 Bad Gateway");
}

TEST(OAuthUnreachable, SendFailureIsCodeZero) {
  // A loopback port that was bound and released again: nothing listens.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zero-initialising leaves the port 0, which asks the kernel to choose a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // Fills in the port that bind chose, in network byte order, hence the ntohs below.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(fd);
  Transport t(TestConfig("http://127.0.0.1:" +
                         std::to_string(ntohs(addr.sin_port)) + "/t"),
              http::NewCurlTransport());
  TokenResult r = ExchangeByPassword(t, "u@x", "p");
  // Zero sets a request that got no reply apart from every refusal that carries an HTTP status.
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.err);
}

}  // namespace
}  // namespace vorn::auth::oauth
