// What the console's server writes into its page: every value escaped, in
// element content and in quoted attributes alike. And the console's
// sessions and sign-in tokens, on a console served in this process on
// loopback with a store of its own and a clock the tests move.
#include "local/api/console.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "local/api/account.h"
#include "local/api/console_assets.h"
#include "local/net/server.h"
#include "local/testing/console_page.h"

namespace vorn::local {
namespace {

// Each case renders `page` with `values` and compares the whole output, so a missing or a doubled
// escape fails it. The third case fixes that filling is a single pass: a's value {{b}} stays in
// the output as text while the page's own {{b}} becomes B, which gives "{{b}}B". A mark without a
// value renders as nothing, and one that is never closed is copied as it stands.
TEST(ConsolePageTest, ValuesAreEscapedAndMarksFilled) {
  struct Case {
    const char* name;
    std::string page;
    std::map<std::string, std::string> values;
    std::string want;
  } cases[] = {
      {"markup in content",
       "<b>{{email}}</b>",
       {{"email", "<script>x()</script>"}},
       "<b>&lt;script&gt;x()&lt;/script&gt;</b>"},
      {"quotes in an attribute",
       "<i a=\"{{v}}\" b='{{v}}'>",
       {{"v", "\"' onload=x & y"}},
       "<i a=\"&quot;&#39; onload=x &amp; y\" b='&quot;&#39; onload=x &amp; "
       "y'>"},
      {"a value that looks like a mark stays text",
       "{{a}}{{b}}",
       {{"a", "{{b}}"}, {"b", "B"}},
       "{{b}}B"},
      {"a mark without a value", "[{{none}}]", {}, "[]"},
      {"an unclosed mark", "x {{email", {{"email", "e"}}, "x {{email"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderPage(c.page, c.values), c.want);
  }
}

// The built-in page loads its script and styles from the console only and
// has no inline script for the policy to forbid.
TEST(ConsolePageTest, BuiltInPageNeedsNothingInline) {
  for (const char* name : {"index.html", "console.css", "console.js"}) {
    SCOPED_TRACE(name);
    // ASSERT, not EXPECT: the next line dereferences the optional, so the test must end here when
    // the asset is absent.
    ASSERT_TRUE(ConsoleAsset(name).has_value());
    EXPECT_FALSE(ConsoleAsset(name)->empty());
  }
  EXPECT_FALSE(ConsoleAsset("missing.js").has_value());
  const std::string page(*ConsoleAsset("index.html"));
  EXPECT_NE(page.find("<script src=\"/console.js\""), std::string::npos);
  // Matches a script tag without attributes, the form an inline script would take; the tag that
  // loads /console.js has a src and so does not match.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("style="), std::string::npos);
  EXPECT_EQ(page.find("http"), std::string::npos);  // nothing from elsewhere
  // Covers the policy keywords 'unsafe-inline' and 'unsafe-eval' alike, since both contain the
  // word.
  EXPECT_EQ(std::string(kConsolePolicy).find("unsafe"), std::string::npos);
  // Text assigned through innerHTML is parsed as markup, which would undo the escaping for values
  // the script puts into the page.
  EXPECT_EQ(std::string(*ConsoleAsset("console.js")).find("innerHTML"),
            std::string::npos);
}

// The console asks nothing of instances in these tests.
class NoInstances : public InstanceControl {
 public:
  vorn::Result<ResizeOutcome> Resize(const std::string&, int64_t, int64_t,
                                     const std::string&) override {
    return ResizeOutcome{};
  }
  void Start(const std::string&, const std::vector<int64_t>&) override {}
  void Restart(const std::string&, const std::vector<int64_t>&) override {}
  void Stop(const std::string&, const std::vector<int64_t>&) override {}
  vorn::Error Upgrade(const std::string&, int64_t, int64_t, int64_t) override {
    return vorn::Error();
  }
  vorn::Result<std::vector<std::string>> RemoveApp(
      const std::string&) override {
    return std::vector<std::string>{};
  }
  void Refresh(const std::string&) override {}
  std::map<int64_t, int64_t> RunningVersions(const std::string&) override {
    return {};
  }
  std::vector<int> Ports(const std::string&) override { return {}; }
};

// What a browser holds: its cookies, as one Cookie header, and the token
// its page carries.
struct Browser {
  // By cookie name, so a cookie set again replaces its old value and the header never carries one
  // name twice.
  std::map<std::string, std::string> cookies;
  // Sent as X-CSRF-Token by Post(). After a visit it is the sign-in token, after a sign-in through
  // /api/signin the session's own.
  std::string csrf;

  // Joins the pairs in name order: a=1 and b=2 give "a=1; b=2", and no cookies give an empty
  // string.
  std::string CookieHeader() const {
    std::string out;
    for (const auto& [name, value] : cookies) {
      out += (out.empty() ? "" : "; ") + name + "=" + value;
    }
    return out;
  }
  // Takes the reply's Set-Cookie headers as a browser does.
  void Take(const httplib::Result& res) {
    // A request that got no reply leaves the cookies as they were.
    if (!res) return;
    for (const auto& [name, value] : res->headers) {
      if (name != "Set-Cookie") continue;
      // For "id=abc; Path=/" eq is 2 and the semicolon stands at 6, so the value is the 6 - 2 - 1
      // = 3 characters "abc". Without a semicolon find() gives npos, the length stays huge and
      // substr() stops at the end of the text.
      const size_t eq = value.find('=');
      const std::string cookie = value.substr(0, eq);
      const std::string v = value.substr(eq + 1, value.find(';') - eq - 1);
      // Max-Age=0 is how a server deletes a cookie. The tests rely on this to see the sign-in
      // cookie go at sign-in and the session cookie go at sign-out.
      if (value.find("Max-Age=0") != std::string::npos) {
        cookies.erase(cookie);
      } else {
        cookies[cookie] = v;
      }
    }
  }
};

constexpr char kEmail[] = "user@vorn.local";
constexpr char kPassword[] = "user-password";
// Small, so that a test can pass the limit with few requests, yet enough for the three sessions
// the sign-out test holds at once.
constexpr size_t kMaxSessions = 3;

class ConsoleServerTest : public ::testing::Test {
 protected:
  // Builds from the bottom up: the store and its accounts, the password gate that reads the store,
  // the console that uses both, then the server that carries the console's routes. Routes are
  // added before Start(), and the port goes into ctx_ as soon as Bind() has chosen it, because
  // Client() and Origin() read it there.
  void SetUp() override {
    auto store = Store::Open(dir_.path() + "/data", false);
    ASSERT_TRUE(store.ok()) << store.err.Text();
    store_ = std::move(store.value);
    ctx_.store = store_.get();
    // Both accounts get the same password. keys_ keeps this order, so keys_[0] belongs to kEmail
    // and keys_[1] to the other account; the sign-out test depends on it.
    for (const char* email : {kEmail, "other@vorn.local"}) {
      auto added = CreateAccount(*store_, email, kPassword, false);
      ASSERT_TRUE(added.ok()) << added.err.Text();
      keys_.push_back(added.value);
    }
    passwords_ = std::make_unique<PasswordGate>(
        [this](std::string_view email, std::string_view password) {
          return CheckPassword(*store_, email, password);
        },
        PasswordGateLimits{});
    console_ =
        std::make_unique<Console>(ctx_, instances_, *passwords_,
                                  ConsoleOptions{.max_sessions = kMaxSessions});
    server_ = std::make_unique<Server>(ServerLimits{});
    console_->AddRoutes(*server_);
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    ctx_.ports.console = server_->Bind("127.0.0.1", 0);
    ASSERT_GT(ctx_.ports.console, 0);
    server_->Start();
  }
  // gtest calls TearDown even when an ASSERT ended SetUp early, so either pointer may still be
  // null here.
  void TearDown() override {
    if (passwords_) passwords_->Stop();
    if (server_) server_->Stop();
  }

  // A new client for each request: nothing carries over between requests but what a Browser holds.
  httplib::Client Client() const {
    return httplib::Client("127.0.0.1", ctx_.ports.console);
  }
  std::string Origin() const {
    return "http://127.0.0.1:" + std::to_string(ctx_.ports.console);
  }

  // A first visit: the page, its cookie and its token.
  Browser Visit() {
    // On a failed visit the browser comes back empty, and the EXPECT has already marked the test
    // as failed.
    Browser b;
    httplib::Result page = Client().Get("/");
    EXPECT_TRUE(page && page->status == 200);
    if (!page) return b;
    b.Take(page);
    b.csrf = testing::PageToken(page->body);
    return b;
  }

  // Sends `body` as the browser's page would, with its cookies, token and origin, then updates `b`
  // from the reply. A token or origin given in `headers` wins over the default.
  httplib::Result Post(Browser& b, const std::string& path,
                       const nlohmann::json& body,
                       httplib::Headers headers = {}) {
    headers.emplace("Cookie", b.CookieHeader());
    // Headers is a multimap, so adding the default without this check would send the header twice.
    // An empty X-CSRF-Token counts as given, which is how the "no token" case sends none.
    if (!headers.count("X-CSRF-Token")) headers.emplace("X-CSRF-Token", b.csrf);
    if (!headers.count("Origin")) headers.emplace("Origin", Origin());
    httplib::Result res =
        Client().Post(path, headers, body.dump(), "application/json");
    b.Take(res);
    // A sign-in answers with the token of the new session. Later posts need it, because the page's
    // sign-in token is refused for other changes.
    if (res && res->status == 200 && path == "/api/signin") {
      b.csrf = nlohmann::json::parse(res->body).value("csrf", "");
    }
    return res;
  }

  Browser SignedIn(const std::string& email = kEmail) {
    Browser b = Visit();
    httplib::Result in =
        Post(b, "/api/signin", {{"email", email}, {"password", kPassword}});
    EXPECT_TRUE(in && in->status == 200) << (in ? in->body : "no reply");
    return b;
  }

  // Returns 0 when no reply came, which matches no HTTP status a test expects.
  int GetStatus(const Browser& b, const std::string& path) {
    httplib::Result res = Client().Get(path, {{"Cookie", b.CookieHeader()}});
    return res ? res->status : 0;
  }

  // Members are destroyed in reverse order, so the server, console and gate go before the store
  // they work on, and the directory goes last.
  vorn::testing::TempDir dir_{"console-test"};
  std::unique_ptr<Store> store_;
  Context ctx_;
  NoInstances instances_;
  std::vector<NewAccountKeys> keys_;
  std::unique_ptr<PasswordGate> passwords_;
  std::unique_ptr<Console> console_;
  std::unique_ptr<Server> server_;
};

// A first visit gets a sign-in cookie equal to the page's token and no session cookie. Asking for
// the session with that cookie neither signs in nor sets another cookie.
TEST_F(ConsoleServerTest, AVisitIsNoSession) {
  Browser b = Visit();
  EXPECT_EQ(b.cookies.count(console_->CookieName()), 0u);
  ASSERT_EQ(b.cookies.count(console_->SignInCookieName()), 1u);
  EXPECT_EQ(b.cookies[console_->SignInCookieName()], b.csrf);
  httplib::Result session =
      Client().Get("/api/session", {{"Cookie", b.CookieHeader()}});
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->has_header("Set-Cookie"));
  EXPECT_EQ(session->body, R"({"signed_in":false})");
  EXPECT_EQ(GetStatus(b, "/api/keys"), 401);
  // The token is for signing in only: no other change takes it.
  httplib::Result key = Post(b, "/api/keys", nlohmann::json::object());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->status, 403);
}

// Each way a sign-in or an account creation may come without a good
// sign-in token, beside the ways that work.
TEST_F(ConsoleServerTest, SigningInNeedsALiveSignInTokenOrASession) {
  struct Case {
    const char* name;
    // Makes the browser's request what the case says, returns the headers
    // it sends besides its cookies.
    std::function<httplib::Headers(Browser&)> prepare;
    bool works;
  };
  const std::string signin_cookie = console_->SignInCookieName();
  const Case cases[] = {
      {"the page's token", [](Browser&) { return httplib::Headers{}; }, true},
      {"a live session's token",
       [this](Browser& b) {
         // Replaces the visiting browser by one signed in to the other account, so the request
         // carries a session's token and cookie instead of the sign-in pair.
         b = SignedIn("other@vorn.local");
         return httplib::Headers{};
       },
       true},
      {"a fresh token from the endpoint",
       [this](Browser& b) {
         httplib::Result fresh =
             Client().Get("/api/signin-token", {{"Cookie", b.CookieHeader()}});
         // The endpoint's reply may set the cookie anew, so cookie and token are both taken from
         // it to keep them a pair.
         b.Take(fresh);
         b.csrf = nlohmann::json::parse(fresh->body).value("token", "");
         return httplib::Headers{};
       },
       true},
      {"no token",
       [](Browser&) {
         return httplib::Headers{{"X-CSRF-Token", ""}};
       },
       false},
      {"no cookie",
       [signin_cookie](Browser& b) {
         // The header still carries a good token; just the cookie to compare it with is gone.
         b.cookies.erase(signin_cookie);
         return httplib::Headers{};
       },
       false},
      {"a wrong mac",
       [signin_cookie](Browser& b) {
         // Changes the last character to a different one and copies the result into the cookie.
         // Cookie and header still agree, so the refusal must come from the mac.
         b.csrf.back() = b.csrf.back() == '0' ? '1' : '0';
         b.cookies[signin_cookie] = b.csrf;
         return httplib::Headers{};
       },
       false},
      {"a mac of another time",
       [signin_cookie](Browser& b) {
         // Lengthens the front of the token and leaves its end as issued, again with a matching
         // cookie.
         b.csrf = "1" + b.csrf;
         b.cookies[signin_cookie] = b.csrf;
         return httplib::Headers{};
       },
       false},
      {"older than its lifetime",
       [this](Browser&) {
         // Moving the clock by just the lifetime is enough: a token that old is refused.
         ctx_.clock.Advance(kSignInTokenSeconds);
         return httplib::Headers{};
       },
       false},
      {"cookie and header that differ",
       [this](Browser& b) {
         // The token of a second visit is good in itself but does not match the cookie of the
         // first.
         b.csrf = Visit().csrf;
         return httplib::Headers{};
       },
       false},
      {"another site's page",
       [](Browser&) {
         // Cookie and token are both good here, so the refusal rests on the origin alone.
         return httplib::Headers{{"Origin", "http://evil.example"}};
       },
       false},
  };
  for (const char* path : {"/api/signin", "/api/accounts"}) {
    int made = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      // Advance() returns the clock's total offset, so advancing by 0 reads it. After the request
      // the difference is taken back: from offset 0, a case that moved the clock by L reads L and
      // advances by 0 - L, so the next case starts at the old time.
      const int64_t offset = ctx_.clock.Advance(0);
      Browser b = Visit();
      httplib::Headers headers = c.prepare(b);
      const std::string email = path == std::string("/api/signin")
                                    ? std::string(kEmail)
                                    : "new" + std::to_string(made++) + "@x.org";
      httplib::Result res =
          Post(b, path, {{"email", email}, {"password", kPassword}}, headers);
      ctx_.clock.Advance(offset - ctx_.clock.Advance(0));
      ASSERT_TRUE(res);
      if (c.works) {
        EXPECT_EQ(res->status, 200) << res->body;
        EXPECT_EQ(b.cookies.count(console_->CookieName()), 1u);
        // The successful reply deletes the sign-in cookie, and Take() has followed it.
        EXPECT_EQ(b.cookies.count(signin_cookie), 0u) << "ended at sign-in";
        continue;
      }
      EXPECT_EQ(res->status, 403) << res->body;
      EXPECT_FALSE(res->has_header("Set-Cookie"));
      // Sign-in cases end here: their account exists anyway, so looking it up would show nothing.
      if (email == kEmail) continue;
      vorn::Result<std::optional<AccountRow>> account =
          store_->AccountByEmail(email);
      ASSERT_TRUE(account.ok());
      EXPECT_FALSE(account.value.has_value()) << "made on a refusal";
    }
  }
}

// Sessions are signed in only, so visits, however many, never push one
// out of the sessions kept.
TEST_F(ConsoleServerTest, VisitsLeaveASignedInSessionSignedIn) {
  Browser user = SignedIn();
  // 12 visits against a limit of 3: if a visit counted as a session, the user's would be gone by
  // the end.
  for (size_t i = 0; i < 4 * kMaxSessions; ++i) {
    Visit();
    httplib::Result session = Client().Get("/api/session");
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->has_header("Set-Cookie"));
  }
  EXPECT_EQ(GetStatus(user, "/api/keys"), 200);
}

// Sign out everywhere ends the account's tokens and console sessions, not
// another account's, and leaves its keys.
TEST_F(ConsoleServerTest, SignOutEverywhereEndsTheAccountsTokensAndSessions) {
  const uint32_t user = keys_[0].uid;
  const uint32_t other = keys_[1].uid;
  for (uint32_t uid : {user, other}) {
    const std::string id = std::to_string(uid);
    // IssueToken returns an error that tests true on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(
        store_->IssueToken({"at-" + id, "rt-" + id, uid, 0}, true, 0, 0));
  }
  // Three sign-ins just fill kMaxSessions, so none is pushed out and a 401 below can come only
  // from the sign-out.
  Browser here = SignedIn();
  Browser elsewhere = SignedIn();
  Browser someone_else = SignedIn("other@vorn.local");
  const uint64_t generation = store_->Generation();

  httplib::Result out =
      Post(here, "/api/signout/everywhere", nlohmann::json::object());
  ASSERT_TRUE(out);
  ASSERT_EQ(out->status, 200) << out->body;
  // Readers that keep tokens until the generation moves see it move.
  EXPECT_GT(store_->Generation(), generation);
  const std::string u = std::to_string(user), o = std::to_string(other);
  EXPECT_FALSE(store_->Token("at-" + u).value.has_value());
  EXPECT_FALSE(store_->RefreshToken("rt-" + u).value.has_value());
  EXPECT_TRUE(store_->Token("at-" + o).value.has_value());
  EXPECT_TRUE(store_->RefreshToken("rt-" + o).value.has_value());
  EXPECT_TRUE(store_->ActiveKey(keys_[0].access_key).value.has_value());

  // The browser that signed out lost its cookie through the reply. The other one still sends its
  // cookie, so its 401 shows that the session was ended on the server.
  EXPECT_EQ(here.cookies.count(console_->CookieName()), 0u);
  EXPECT_EQ(GetStatus(elsewhere, "/api/keys"), 401);
  EXPECT_EQ(GetStatus(someone_else, "/api/keys"), 200);
}

}  // namespace
}  // namespace vorn::local
