// How a browser, which holds no vorn credential, enters a private app: the
// console hands its signed-in user a one-time ticket, the app's host trades
// it for a cookie of that host, and the cookie names the caller there
// alone, for as long as the console session lasts. Against the real
// vorn-local; an app with no instance answers 502 to a caller it lets in
// and 401 to one it does not, which is all these tests need to see.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "local/testing/console_page.h"
#include "local/testing/local_cloud.h"

namespace vorn::local::testing {
namespace {

using ::testing::HasSubstr;

// One browser at the console: its session cookie and CSRF token.
struct ConsoleBrowser {
  std::string cookie;  // "name=value"
  std::string csrf;
};

// The "name=value" of the first Set-Cookie of `res`, "" when none.
std::string CookiePair(const httplib::Result& res) {
  if (!res || !res->has_header("Set-Cookie")) return {};
  const std::string set = res->get_header_value("Set-Cookie");
  return set.substr(0, set.find(';'));
}

class AppSessionTest : public LocalTest {
 protected:
  void SetUp() override {
    LocalTest::SetUp();
    AddSecondAccount();
    Start();
    PasswordLogin();
    for (const char* app : {"hello", "other"}) {
      ASSERT_EQ(Vornadm({"reg", app}).exit_code, 0);  // PRIVATE
    }
  }

  httplib::Client Console() const { return Client("console"); }

  // Signs in at the console as `email`.
  ConsoleBrowser SignIn(const std::string& email, const std::string& password) {
    ConsoleBrowser b;
    httplib::Result page = Console().Get("/");
    b.cookie = CookiePair(page);
    EXPECT_FALSE(b.cookie.empty());
    httplib::Result in = Console().Post(
        "/api/signin", {{"Cookie", b.cookie}, {"X-CSRF-Token", CsrfOf(page)}},
        nlohmann::json{{"email", email}, {"password", password}}.dump(),
        "application/json");
    EXPECT_TRUE(in && in->status == 200) << (in ? in->body : "no reply");
    if (!in || in->status != 200) return b;
    b.cookie = CookiePair(in);
    b.csrf = nlohmann::json::parse(in->body).value("csrf", "");
    return b;
  }

  static std::string CsrfOf(const httplib::Result& page) {
    return page ? PageToken(page->body) : std::string();
  }

  httplib::Result Post(const ConsoleBrowser& b, const std::string& path) {
    return Console().Post(path,
                          {{"Cookie", b.cookie}, {"X-CSRF-Token", b.csrf}}, "",
                          "application/json");
  }

  // The target of the ticket link the console makes for `app`, "" when it
  // made none.
  std::string TicketTarget(const ConsoleBrowser& b, const std::string& app) {
    httplib::Result res = Post(b, "/api/apps/" + app + "/ticket");
    if (!res || res->status != 200) return {};
    const std::string url = nlohmann::json::parse(res->body).value("url", "");
    const std::string host =
        "http://" + app + ".localhost:" + std::to_string(Port("apps"));
    EXPECT_EQ(url.rfind(host + "/.vorn/enter?ticket=", 0), 0u) << url;
    return url.substr(host.size());
  }

  // A request at the apps address for `host`, with `cookie` when set.
  httplib::Result AtApps(const std::string& host, const std::string& target,
                         const std::string& cookie = "") {
    httplib::Headers headers{{"Host", host}};
    if (!cookie.empty()) headers.emplace("Cookie", cookie);
    return Client("apps").Get(target, headers);
  }

  std::string HostOf(const std::string& app) const {
    return app + ".localhost:" + std::to_string(Port("apps"));
  }

  // The app session cookie a ticket of `app` gets at `app`'s host, "" when
  // it was refused.
  std::string Enter(const std::string& app, const std::string& target) {
    httplib::Result res = AtApps(HostOf(app), target);
    if (!res || res->status != 303) return {};
    EXPECT_EQ(res->get_header_value("Location"), "/");
    EXPECT_THAT(res->get_header_value("Set-Cookie"),
                HasSubstr("; Path=/; HttpOnly; SameSite=Lax"));
    EXPECT_THAT(res->get_header_value("Set-Cookie"),
                ::testing::Not(HasSubstr("Domain")));
    return CookiePair(res);
  }

  // 502: let in (no instance runs); 401: no caller.
  int StatusAt(const std::string& host, const std::string& target,
               const std::string& cookie) {
    httplib::Result res = AtApps(host, target, cookie);
    return res ? res->status : 0;
  }
};

TEST_F(AppSessionTest, ATicketIsGoodOnceForItsAppWithinAMinute) {
  const ConsoleBrowser owner = SignIn("demo@vorn.local", "demo-pw");
  const std::string ticket = TicketTarget(owner, "hello");
  ASSERT_FALSE(ticket.empty());
  EXPECT_THAT(Enter("hello", ticket),
              ::testing::StartsWith("vorn_app_session="));
  EXPECT_EQ(Enter("hello", ticket), "") << "used twice";

  const std::string elsewhere = TicketTarget(owner, "hello");
  EXPECT_EQ(Enter("other", elsewhere), "") << "at another app's host";
  EXPECT_EQ(Enter("hello", elsewhere), "") << "taken by the first try";

  const std::string late = TicketTarget(owner, "hello");
  AdvanceClock(61);
  EXPECT_EQ(Enter("hello", late), "") << "expired";

  // Only the owner is handed a ticket into an app of theirs.
  const ConsoleBrowser stranger = SignIn("other@vorn.local", "other-pw");
  httplib::Result refused = Post(stranger, "/api/apps/hello/ticket");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403) << refused->body;
  EXPECT_THAT(refused->body, HasSubstr("not allowed"));
  // Nor without the console session's CSRF token.
  httplib::Result forged =
      Console().Post("/api/apps/hello/ticket", {{"Cookie", owner.cookie}}, "",
                     "application/json");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 403);
}

TEST_F(AppSessionTest, TheCookieNamesTheCallerAtItsAppsHostUntilSignOut) {
  const ConsoleBrowser owner = SignIn("demo@vorn.local", "demo-pw");
  const std::string session = Enter("hello", TicketTarget(owner, "hello"));
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(StatusAt(HostOf("hello"), "/", session), 502);
  EXPECT_EQ(StatusAt("HELLO.localhost", "/x", session), 502);
  EXPECT_EQ(StatusAt(HostOf("hello"), "/", ""), 401);
  // Another app of the same owner, and the path form, take no cookie.
  EXPECT_EQ(StatusAt(HostOf("other"), "/", session), 401);
  EXPECT_EQ(StatusAt("127.0.0.1", "/hello/", session), 401);
  EXPECT_EQ(StatusAt("localhost", "/hello/", session), 401);

  httplib::Result out = Post(owner, "/api/signout");
  ASSERT_TRUE(out);
  ASSERT_EQ(out->status, 200);
  EXPECT_EQ(StatusAt(HostOf("hello"), "/", session), 401);
}

TEST_F(AppSessionTest, AnotherSignInEndsTheAppSessionsOfTheOldOne) {
  ConsoleBrowser owner = SignIn("demo@vorn.local", "demo-pw");
  const std::string session = Enter("hello", TicketTarget(owner, "hello"));
  ASSERT_FALSE(session.empty());
  const std::string unused = TicketTarget(owner, "hello");
  // The same browser signs in again: its old console session ends.
  httplib::Result again = Console().Post(
      "/api/signin", {{"Cookie", owner.cookie}, {"X-CSRF-Token", owner.csrf}},
      nlohmann::json{{"email", "demo@vorn.local"}, {"password", "demo-pw"}}
          .dump(),
      "application/json");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->status, 200);
  EXPECT_EQ(StatusAt(HostOf("hello"), "/", session), 401);
  EXPECT_EQ(Enter("hello", unused), "");
}

}  // namespace
}  // namespace vorn::local::testing
