#include "commands/hub_conn.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "auth/digest.h"
#include "auth/oauth.h"
#include "auth/store.h"
#include "base/clock.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "cli/run_context.h"
#include "commands/errdef.h"
#include "commands/session.h"
#include "settings/settings.h"

namespace vorn::commands {
namespace {

namespace fs = std::filesystem;

// A HOME of its own per test: the credential store starts empty.
class HubConnTest : public ::testing::Test {
 protected:
  std::string HostsFile(const std::string& json) {
    std::string path = home_ + "/hosts.json";
    std::ofstream(path) << json;
    return path;
  }
  void StoreToken(const std::string& access) {
    auth::oauth::Token t;
    t.AccessToken = access;
    ASSERT_FALSE(auth::creds::SaveToken(home_, t, "xvorn"));
  }

  // The hub connection of a session opened with `g` and `environ`; a
  // failed opening gives its error and a connection of no host.
  static HubConn Connect(const GlobalFlags& g, const vorn::Environ& environ) {
    std::ostringstream out, err;
    std::istringstream in;
    vorn::FakeClock clock;
    const vorn::UtcZone zone;
    const vorn::WorkingFolder folder = vorn::WorkingFolder::At("/");
    cli::RunContext ctx{out,   err,   in,   false, environ,
                        clock, false, zone, folder};
    http::RunServices services(environ, err);
    vorn::Result<Session> opened = OpenSession(CommandEnv{g, ctx, services});
    if (opened.ok()) return opened.value.conn;
    HubConn failed;
    failed.client = std::make_shared<http::Client>();
    failed.err = opened.err;
    return failed;
  }

  vorn::testing::TempDir home_dir_;
  // The process's HOME as well, so that nothing reaches the user's own.
  vorn::testing::ScopedEnv home_env_{{"HOME", home_dir_.path()}};
  const std::string home_ = home_dir_.path();
  const vorn::Environ environ_vars_ = vorn::Environ::Of({{"HOME", home_}});
};

TEST_F(HubConnTest, NoHubMeansNoLogin) {
  GlobalFlags g;
  g.hosts_config_file = HostsFile(R"({"acc":"http://127.0.0.1:1"})");
  // Nothing stored: a login attempt would end this process.
  HubConn conn = Connect(g, environ_vars_);
  const VornCliError* e = conn.err.As<VornCliError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ErrCode, kErrCodeLocal);
  EXPECT_EQ(e->ReqId, "");
  EXPECT_EQ(conn.err.Text(), "vornhub service not found!");
  EXPECT_EQ(conn.host, "");
  EXPECT_EQ(conn.prefix, "");
  EXPECT_NE(conn.client, nullptr);
}

TEST_F(HubConnTest, HostsFileWinsOverLocalAndTheTokenIsInstalled) {
  StoreToken("tok");
  ASSERT_FALSE(auth::creds::SaveDigestAuth(home_, "AK", "SK", "xvorn"));
  GlobalFlags g;
  g.local = true;
  g.hosts_config_file =
      HostsFile(R"({"vornhub":"http://127.0.0.1:7/v1/vorn"})");
  HubConn conn = Connect(g, environ_vars_);
  ASSERT_TRUE(conn.err.ok()) << conn.err.Text();
  EXPECT_EQ(conn.host, "http://127.0.0.1:7/v1/vorn");
  EXPECT_EQ(conn.prefix, "");
  ASSERT_NE(conn.client, nullptr);
  auto bearer = std::dynamic_pointer_cast<auth::oauth::Transport>(
      conn.client->transport());
  ASSERT_NE(bearer, nullptr);
  ASSERT_TRUE(bearer->Token.has_value());
  EXPECT_EQ(bearer->Token->AccessToken, "tok");
  // The token endpoint of the same table renews it.
  EXPECT_EQ(bearer->Config->TokenURL, "/oauth2/token");
}

TEST_F(HubConnTest, BuiltInTablesAndKeys) {
  ASSERT_FALSE(auth::creds::SaveDigestAuth(home_, "AK", "SK", "xvorn"));
  struct Case {
    bool local;
    std::string want_host;
  } cases[] = {
      {true, "http://127.0.0.1:12500/v1/vorn"},
      {false, settings::ProductionHubHost()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_host);
    GlobalFlags g;
    g.local = c.local;
    HubConn conn = Connect(g, environ_vars_);
    ASSERT_TRUE(conn.err.ok()) << conn.err.Text();
    EXPECT_EQ(conn.host, c.want_host);
    auto signer = std::dynamic_pointer_cast<auth::digest::Transport>(
        conn.client->transport());
    ASSERT_NE(signer, nullptr);
    EXPECT_EQ(signer->AccessKey, "AK");
  }
}

// The messages' console: the table's own when it names one, the built-in
// address otherwise, and a broken hosts file never stands in for one.
TEST_F(HubConnTest, ConsoleAddressIsTheTablesOwn) {
  const std::string named =
      HostsFile(R"({"acc":"http://a","console":"http://127.0.0.1:4242"})");
  const std::string unnamed = home_ + "/plain.json";
  std::ofstream(unnamed) << R"({"acc":"http://a"})";
  const std::string broken = home_ + "/broken.json";
  std::ofstream(broken) << "{";
  struct Case {
    const char* name;
    bool local;
    std::string config;      // --config
    std::string config_var;  // VORNADM_CONFIG
    std::string want;
  } cases[] = {
      {"production", false, "", "", settings::WebConsole()},
      {"local", true, "", "", "http://127.0.0.1:12700"},
      {"hosts file naming it", false, named, "", "http://127.0.0.1:4242"},
      {"hosts file of the variable", false, "", named, "http://127.0.0.1:4242"},
      // Relative names are taken from the run's folder, here home_.
      {"relative hosts file", false,
       std::filesystem::path(named).filename().string(), "",
       "http://127.0.0.1:4242"},
      {"relative hosts file of the variable", false, "",
       std::filesystem::path(named).filename().string(),
       "http://127.0.0.1:4242"},
      {"hosts file naming none wins over local", true, unnamed, "",
       settings::WebConsole()},
      {"unreadable hosts file", true, home_ + "/missing.json", "",
       settings::WebConsole()},
      {"undecodable hosts file", false, broken, "", settings::WebConsole()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalFlags g;
    g.local = c.local;
    g.hosts_config_file = c.config;
    const vorn::Environ environ =
        vorn::Environ::Of({{"HOME", home_}, {kConfigVar, c.config_var}});
    EXPECT_EQ(ConsoleAddress(g, environ, vorn::WorkingFolder::At(home_)),
              c.want);
  }
}

TEST_F(HubConnTest, HubWithoutCredentialEndsTheRun) {
  GlobalFlags g;
  g.local = true;
  // The message itself is checked where TryLogin lives.
  HubConn conn = Connect(g, environ_vars_);
  const vorn::ExitError* exit = conn.err.As<vorn::ExitError>();
  ASSERT_NE(exit, nullptr) << conn.err.Text();
  EXPECT_EQ(exit->Status(), 255);
}

// Credentials are looked for below HOME of the run's environment, never
// below the process's own.
TEST_F(HubConnTest, CredentialsComeFromTheRunsHome) {
  StoreToken("tok");
  vorn::testing::TempDir other_home;
  vorn::testing::ScopedEnv other_process_home{{"HOME", other_home.path()}};
  GlobalFlags g;
  g.local = true;
  HubConn conn = Connect(g, environ_vars_);
  EXPECT_TRUE(conn.err.ok()) << conn.err.Text();
  HubConn elsewhere =
      Connect(g, vorn::Environ::Of({{"HOME", home_ + "/nobody"}}));
  EXPECT_NE(elsewhere.err.As<vorn::ExitError>(), nullptr);
}

}  // namespace
}  // namespace vorn::commands
