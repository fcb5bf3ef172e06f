// vorn-local's accounts from outside: passwords kept by an older vorn-local
// as they were typed are hashed when it starts and still log in; a refresh
// token ends a lifetime after its login, however often it is used, and is
// never replaced; a revoked key ends alone. Black-box: the real vorn-local
// and vornadm, the services' clock moved by the clock control.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "local/api/account.h"
#include "local/state/store.h"
#include "local/testing/local_cloud.h"
#include "local/testing/sqlite_db.h"
#include "settings/settings.h"
#include "tests/harness.h"

namespace vorn::local {
namespace {

using testing::Db;
using ::testing::HasSubstr;
using testing::LocalTest;

class AccountsTest : public LocalTest {
 protected:
  std::string DbFile() const { return data_.path() + "/data/vorn-local.db"; }

  // The refresh grant with `refresh`, as the tool sends it.
  httplib::Result Refresh(const std::string& refresh) {
    return Client("acc").Post(
        "/oauth2/token",
        httplib::Params{
            {"grant_type", "refresh_token"},
            {"refresh_token", refresh},
            {"client_id", settings::ClientId(vorn::Environ::Process())},
            {"client_secret",
             settings::ClientSecret(vorn::Environ::Process())}});
  }

  // The refresh token the tool keeps after a password login.
  std::string StoredRefreshToken() {
    std::ifstream in(home_.path() + "/.xvorn/.otoken");
    nlohmann::json token = nlohmann::json::parse(in, nullptr, false);
    return token.is_object() ? token.value("refresh_token", "") : "";
  }
};

// A folder of schema 4 (the demo account's password as it was typed,
// refresh tokens without a date): on start the password becomes a hash,
// the password still logs in, and the refresh token of a login before the
// migration still renews.
TEST_F(AccountsTest, PasswordsOfAnOlderFolderAreHashedAndStillLogIn) {
  Start({"--token-lifetime", "30"});
  PasswordLogin();
  ASSERT_EQ(Vornadm({"reg", "keeper"}).exit_code, 0);
  service_->Stop();
  {
    Db db(DbFile());
    db.Exec(
        "UPDATE accounts SET password = 'demo-pw';"
        "ALTER TABLE refresh_tokens DROP COLUMN created_at;"
        "PRAGMA user_version = 4;");
  }

  Start({"--token-lifetime", "30"});
  const std::string stored = Db(DbFile()).Exec("SELECT password FROM accounts");
  EXPECT_EQ(stored.rfind("scrypt$32768$8$1$", 0), 0u) << stored;
  EXPECT_EQ(Db(DbFile()).Exec("PRAGMA user_version"), "5\n");

  // The token of the login before: renewed from its refresh token.
  AdvanceClock(31);
  AgeStoredToken(31);
  harness::RunResult r = Vornadm({"list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "keeper\n");

  harness::TempDir home;
  r = VornadmIn(home.path(), {"login", "-u", kDemoEmail, "-p", "demo-pw"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  r = VornadmIn(home.path(), {"login", "-u", kDemoEmail, "-p", "wrong-pw"});
  EXPECT_NE(r.exit_code, 0) << r.out;
}

// The refresh grant answers with the token it was given, caps the access
// token at the refresh token's end, and refuses it from then on; the tool,
// which renews from its stored refresh token, then fails until a new login.
TEST_F(AccountsTest, RefreshTokenEndsAfterItsLifetimeAndIsNeverReplaced) {
  Start({"--token-lifetime", "30", "--refresh-token-lifetime", "100"});
  PasswordLogin();
  ASSERT_EQ(Vornadm({"reg", "renewed"}).exit_code, 0);
  const std::string refresh = StoredRefreshToken();
  ASSERT_FALSE(refresh.empty());

  // 31 s on: the access token expired and the tool renews it.
  AdvanceClock(31);
  AgeStoredToken(31);
  harness::RunResult r = Vornadm({"list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "renewed\n");
  EXPECT_EQ(StoredRefreshToken(), refresh);
  httplib::Result res = Refresh(refresh);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  nlohmann::json body = nlohmann::json::parse(res->body);
  EXPECT_EQ(body["refresh_token"], refresh);
  EXPECT_EQ(body["expires_in"], 30);

  // 80 s on: what is left of the refresh token's 100 s bounds the access
  // token (less the seconds this test took).
  AdvanceClock(49);
  res = Refresh(refresh);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  body = nlohmann::json::parse(res->body);
  EXPECT_EQ(body["refresh_token"], refresh);
  EXPECT_LE(body["expires_in"].get<int64_t>(), 20);
  EXPECT_GT(body["expires_in"].get<int64_t>(), 0);
  const std::string capped = body["access_token"];

  // 100 s on: the refresh token and what it issued have ended.
  AdvanceClock(20);
  res = Refresh(refresh);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  body = nlohmann::json::parse(res->body);
  EXPECT_EQ(body["error"], "invalid_grant");
  EXPECT_EQ(body["error_description"], "expired refresh token");
  res = Client("vornhub").Get("/v1/vorn/vorns", Bearer(capped));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  // The tool reports the refusal in the token endpoint's words.
  r = Vornadm({"list"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Failed to list vorn apps: invalid_grant\n"));

  // A new login starts a new refresh token.
  PasswordLogin();
  EXPECT_NE(StoredRefreshToken(), refresh);
  EXPECT_EQ(Vornadm({"list"}).exit_code, 0);
}

// Revoking one key of an account ends that key alone: the account's other
// keys sign on, and its tokens stay good, the renewal of an expired one
// included.
TEST_F(AccountsTest, ARevokedKeyEndsAloneNotTheAccountsTokensOrOtherKeys) {
  Start({"--token-lifetime", "30"});
  PasswordLogin();
  ASSERT_EQ(Vornadm({"reg", "mykeys"}).exit_code, 0);
  const std::string first = service_->Printed("access key");
  harness::TempDir first_home;
  harness::TempDir second_home;
  ASSERT_EQ(VornadmIn(first_home.path(), {"login", "-u", first, "-p",
                                          service_->Printed("secret key")})
                .exit_code,
            0);
  {
    // Beside the serving vorn-local, as --add-account is.
    auto store = Store::Open(data_.path() + "/data", false);
    ASSERT_TRUE(store.ok()) << store.err.Text();
    vorn::Result<NewAccountKeys> second =
        CreateKey(*store.value, kFirstUid, 100);
    ASSERT_TRUE(second.ok()) << second.err.Text();
    ASSERT_EQ(
        VornadmIn(second_home.path(), {"login", "-u", second.value.access_key,
                                       "-p", second.value.secret_key})
            .exit_code,
        0);
    vorn::Result<bool> revoked = store.value->RevokeKey(kFirstUid, first);
    ASSERT_TRUE(revoked.ok() && revoked.value);
  }
  AdvanceClock(31);
  AgeStoredToken(31);
  struct Case {
    const char* name;
    std::string home;
    int exit_code;
  };
  const Case cases[] = {
      {"the revoked key", first_home.path(), 1},
      {"the account's other key", second_home.path(), 0},
      {"the password login's renewed token", home_.path(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::RunResult r = VornadmIn(c.home, {"list"});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    if (c.exit_code == 0) {
      EXPECT_EQ(r.out, "mykeys\n");
    }
  }
}

}  // namespace
}  // namespace vorn::local
