/*
 * Checks the host tables, the decoding of a hosts file, the building of an Env and the choice of
 * credential. Tests that need files write them below a temporary HOME and then go through the
 * public functions, so a credential saved by auth::creds is read back from disk by TryLogin.
 * NewEnv comes first in the credential tests: it fills Vars, OAuth and Base, and TryLogin then
 * sets Transport. The only login performed is a key login, which makes no request, so no server is
 * needed.
 */
#include "env/env.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "auth/digest.h"
#include "auth/store.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"

namespace vorn::env {
namespace {

namespace fs = std::filesystem;

// Every test gets a HOME of its own, so the credential store starts empty.
class EnvTest : public ::testing::Test {
 protected:
  // Creates missing parent folders and replaces an existing file of that name. The stream is a
  // temporary, so it is flushed and closed at the end of its statement, before the path is handed
  // to a reader.
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = home_ + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // A file that cannot be opened reads as "", so a comparison with the expected content fails
  // instead of the helper.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Must stay the first member: members are initialized in the order of declaration, and both
  // home_env_ and home_ take their path from it.
  vorn::testing::TempDir home_dir_;
  // The process's HOME as well, so that nothing reaches the user's own.
  vorn::testing::ScopedEnv home_env_{{"HOME", home_dir_.path()}};
  const std::string home_ = home_dir_.path();
  std::ostringstream trace_;
  // Declared after trace_, which it is given at construction. The Environ is empty, so variables
  // of the machine running the tests do not reach the client settings through it.
  http::RunServices services_{vorn::Environ::Of({}), trace_};
};

// The environment of a result that must have succeeded.
Env Ok(vorn::Result<Env> r) {
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failure the
  // test goes on with whatever r.value holds.
  EXPECT_TRUE(r.ok()) << r.err.Text();
  return std::move(r.value);
}

TEST(HostTablesTest, BuiltInTablesHoldTheirServices) {
  // 0, 7 and -1 match no case of the switch and take its default branch, the production table; 2
  // is the local table.
  for (int mode : {1, 2, 0, 7, -1}) {
    SCOPED_TRACE(mode);
    auto vars = BuiltInHosts(mode);
    for (const char* key : {kAccKey, kHubKey, kLogKey, kUpKey}) {
      SCOPED_TRACE(key);
      // Has to stop the test here: operator[] below would insert an empty entry for a missing key.
      ASSERT_EQ(vars.count(key), 1u);
      EXPECT_NE(vars[key], "");
      EXPECT_NE(vars[key].back(), '/');
    }
  }
  EXPECT_EQ(BuiltInHosts(0), BuiltInHosts(1));
  for (int mode : {3, 4, 5}) {
    SCOPED_TRACE(mode);
    auto vars = BuiltInHosts(mode);
    EXPECT_EQ(vars.count(kHubKey), 0u);
    EXPECT_EQ(vars.count(kLogKey), 0u);
    EXPECT_EQ(vars.count(kAccKey), 1u);
    EXPECT_EQ(vars.count(kUpKey), 1u);
  }
}

TEST(HostTablesTest, LocalTableIsTheLoopback) {
  const std::map<std::string, std::string> want = {
      {"acc", "http://127.0.0.1:9100"},
      {"vornhub", "http://127.0.0.1:12500/v1/vorn"},
      {"vornlog", "http://127.0.0.1:2237/vorn/log"},
      {"up", "http://127.0.0.1:11200"},
      {"console", "http://127.0.0.1:12700"},
  };
  EXPECT_EQ(BuiltInHosts(kModeLocal), want);
}

TEST(HostTablesTest, ProductionHubAndLogPaths) {
  auto vars = BuiltInHosts(kModeProduction);
  EXPECT_EQ(vars[kHubKey].rfind("https://", 0), 0u);
  EXPECT_TRUE(vars[kHubKey].ends_with("/v1/vorn"));
  EXPECT_TRUE(vars[kLogKey].ends_with("/log"));
  EXPECT_EQ(vars[kAccKey].rfind("https://", 0), 0u);
}

// The rejected inputs fail at three stages: the empty and the cut-off text in the parser, the
// array and the bare string at the object check, 7 and null at the check of each member. One bad
// member rejects the whole table, so the valid "acc" next to "up":7 is not returned.
TEST_F(EnvTest, HostsFileDecoding) {
  struct Case {
    const char* content;
    bool ok;
    std::map<std::string, std::string> vars;
  } cases[] = {
      {R"({"vornhub":"http://h:1/v1/vorn","x":"y"})",
       true,
       {{"vornhub", "http://h:1/v1/vorn"}, {"x", "y"}}},
      {"{}", true, {}},
      {"", false, {}},
      {"{\"acc\":", false, {}},
      {"[\"acc\"]", false, {}},
      {"\"acc\"", false, {}},
      {R"({"acc":"http://a","up":7})", false, {}},
      {R"({"acc":null})", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    auto got = LoadHostsFile(Write("hosts.json", c.content));
    EXPECT_EQ(got.ok(), c.ok) << got.err.Text();
    if (c.ok) {
      EXPECT_EQ(got.value, c.vars);
    } else {
      EXPECT_NE(got.err.Text(), "");
    }
  }
}

// The place named is where an editor shows the fault: lines and columns
// count from 1, a column in bytes.
TEST_F(EnvTest, HostsFileSyntaxErrorsNameFileLineAndColumn) {
  struct Case {
    const char* name;
    const char* content;
    const char* place;
    const char* what;  // part of the reason
  } cases[] = {
      {"bad literal", "{\n  \"acc\": \"http://a\",\n  \"up\": x\n}",
       "line 3, column 9", "invalid literal"},
      {"missing comma", "{\"acc\": \"a\"\n \"up\": \"b\"}", "line 2, column 5",
       "expected '}'"},
      {"empty file", "", "line 1, column 1", "unexpected end of input"},
      {"cut short", "{\"acc\":", "line 1, column 8", "unexpected end of input"},
      {"bad escape on line 2", "{\n\"a\": \"\\q\"}", "line 2, column 8",
       "after backslash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("hosts.json", c.content);
    auto got = LoadHostsFile(path);
    ASSERT_FALSE(got.ok());
    const std::string text = got.err.Text();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind(path + ": not valid JSON at " + c.place + ": ", 0), 0u)
        << text;
    EXPECT_NE(text.find(c.what), std::string::npos) << text;
    // NotValidJson rebuilds the line from the parser's text; these two checks catch parser wording
    // left in it.
    EXPECT_EQ(text.find("json.exception"), std::string::npos) << text;
    EXPECT_EQ(text.find("parse error at"), std::string::npos) << text;
  }
}

TEST_F(EnvTest, HostsFileReadErrorsNameThePath) {
  auto missing = LoadHostsFile(home_ + "/nope.json");
  EXPECT_EQ(missing.err.Text(),
            "open " + home_ + "/nope.json: no such file or directory");
  // A directory is expected to fail in the reading step, hence "read" and not "open" in the text.
  auto dir = LoadHostsFile(home_);
  EXPECT_EQ(dir.err.Text(), "read " + home_ + ": is a directory");
}

TEST_F(EnvTest, NewEnvFromHostsFile) {
  std::string path = Write("h.json", R"({"acc":"http://127.0.0.1:1/a"})");
  Env env = Ok(NewEnv("xvorn", home_, kModeHostsFile, services_, path));
  EXPECT_EQ(env.App, "xvorn");
  EXPECT_EQ(env.Vars.size(), 1u);
  EXPECT_EQ(env.Transport, nullptr);
  ASSERT_NE(env.OAuth, nullptr);
  EXPECT_FALSE(env.OAuth->Token.has_value());
  ASSERT_NE(env.OAuth->Config, nullptr);
  const auth::oauth::Config& c = *env.OAuth->Config;
  // The endpoint is appended to the base URL as it stands, so the path "/a" is kept.
  EXPECT_EQ(c.TokenURL, "http://127.0.0.1:1/a/oauth2/token");
  EXPECT_EQ(c.Scope, "Scope");
  EXPECT_EQ(c.AuthURL, "<AuthURL>");
  EXPECT_EQ(c.RedirectURL, "<RedirectURL>");
  EXPECT_EQ(c.Agent, "");
  EXPECT_EQ(c.ClientId.size(), 40u);
  EXPECT_EQ(c.ClientSecret.size(), 40u);

  // The hosts file is read only in its own mode.
  Env local = Ok(NewEnv("xvorn", home_, kModeLocal, services_, path));
  EXPECT_EQ(local.OAuth->Config->TokenURL,
            "http://127.0.0.1:9100/oauth2/token");
  // Without an account service the token endpoint is a bare path.
  Env staging_less = Ok(
      NewEnv("xvorn", home_, kModeHostsFile, services_, Write("e.json", "{}")));
  // ClientConfig puts an empty string in place of a missing "acc" instead of failing, so NewEnv
  // succeeds even with an empty table.
  EXPECT_EQ(staging_less.OAuth->Config->TokenURL, "/oauth2/token");
}

// The run ends with status 1 and a fatal log line; the entry point's
// tests see the line itself.
TEST_F(EnvTest, NewEnvEndsTheRunOnABadHostsFile) {
  struct Case {
    std::string path;
    std::string pattern;
  };
  // The patterns must match the whole text, not a part of it. bad.json is written while this array
  // is built; missing.json is never created.
  const Case cases[] = {
      {home_ + "/missing.json",
       "open .*missing.json: no such file or directory"},
      {Write("bad.json", "acc=http://x"),
       ".*bad.json: not valid JSON at line 1, column 1: .*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    vorn::Result<Env> env =
        NewEnv("xvorn", home_, kModeHostsFile, services_, c.path);
    const vorn::ExitError* exit = env.err.As<vorn::ExitError>();
    ASSERT_NE(exit, nullptr) << env.err.Text();
    EXPECT_EQ(exit->Status(), 1);
    EXPECT_EQ(exit->form(), vorn::ExitError::Form::kFatalLogLine);
    EXPECT_THAT(exit->Text(), ::testing::MatchesRegex(c.pattern));
    // NewEnv passes its own source location to the error, so Where() must name env.cc.
    EXPECT_NE(std::string(exit->Where().file_name()).find("env/env.cc"),
              std::string::npos);
  }
}

// An "@" counts at any position, even alone, while the two fixed names must match exactly: a
// leading space, a capital or an extra character makes the name an access key.
TEST(LoginTypeTest, AccountsAndKeys) {
  struct Case {
    const char* user;
    const char* want;
  } cases[] = {
      {"a@b.c", kBearAuth},     {"@", kBearAuth},
      {"x@", kBearAuth},        {"mivotest", kBearAuth},
      {"root", kBearAuth},      {" root", kDigestAuth},
      {"Root", kDigestAuth},    {"mivotest2", kDigestAuth},
      {"AKEY123", kDigestAuth}, {"", kDigestAuth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(loginType(c.user), c.want);
  }
}

TEST_F(EnvTest, KeyLoginStoresKeysAndDropsTheToken) {
  auth::oauth::Token token;
  token.AccessToken = "old";
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the token was
  // saved.
  ASSERT_FALSE(auth::creds::SaveToken(home_, token, "xvorn"));
  // No account service at all: a key login must not need one.
  Env env = Ok(
      NewEnv("xvorn", home_, kModeHostsFile, services_, Write("h.json", "{}")));
  // "AK" has no "@" and is not one of the fixed names, so Login takes the key branch: it saves the
  // pair, then removes the token stored above.
  ASSERT_TRUE(Login({"login", "AK", "SK"}, env).ok());
  EXPECT_FALSE(fs::exists(home_ + "/.xvorn/.otoken"));
  // Compares the exact bytes, so member order and the absence of spaces count too.
  EXPECT_EQ(Read(home_ + "/.xvorn/.digestauth"),
            R"({"access_key":"AK","secret_key":"SK"})");
}

TEST_F(EnvTest, TryLoginPrefersTheToken) {
  auth::oauth::Token token;
  token.AccessToken = "tok";
  token.RefreshToken = "ref";
  token.TokenExpiry = 1;  // long expired: TryLogin must not care
  ASSERT_FALSE(auth::creds::SaveToken(home_, token, "xvorn"));
  ASSERT_FALSE(auth::creds::SaveDigestAuth(home_, "AK", "SK", "xvorn"));
  Env env = Ok(NewEnv("xvorn", home_, kModeLocal, services_));
  ASSERT_TRUE(TryLogin(env).ok());
  ASSERT_NE(env.Transport, nullptr);
  // The same object, not a copy: the token placed in env.OAuth is the one Transport uses.
  EXPECT_EQ(env.Transport, env.OAuth);
  ASSERT_TRUE(env.OAuth->Token.has_value());
  EXPECT_EQ(*env.OAuth->Token, token);
}

TEST_F(EnvTest, TryLoginFallsBackToKeys) {
  // Three ways for the token to fail to load: no file, malformed JSON, and valid JSON that is not
  // an object. Each must lead on to the stored keys rather than end in an error.
  for (const char* token_file : {"", "{not json", "[1]"}) {
    SCOPED_TRACE(token_file);
    ASSERT_FALSE(auth::creds::SaveDigestAuth(home_, "AK", "SK", "xvorn"));
    // An empty entry stands for no file, so the token left by an earlier round is removed instead
    // of overwritten.
    if (*token_file != '\0') {
      ASSERT_FALSE(
          auth::creds::SaveProperty(home_, "xvorn", "otoken", token_file));
    } else {
      (void)auth::creds::RemoveToken(home_, "xvorn");
    }
    Env env = Ok(NewEnv("xvorn", home_, kModeLocal, services_));
    ASSERT_TRUE(TryLogin(env).ok());
    // Transport is held as the base type; the cast gives null if TryLogin installed the OAuth
    // transport instead.
    auto signer =
        std::dynamic_pointer_cast<auth::digest::Transport>(env.Transport);
    ASSERT_NE(signer, nullptr);
    EXPECT_EQ(signer->AccessKey, "AK");
    EXPECT_EQ(signer->SecretKey, "SK");
    EXPECT_FALSE(env.OAuth->Token.has_value());
  }
}

TEST_F(EnvTest, TryLoginWithoutCredentialAsksForALogin) {
  Env env = Ok(NewEnv("xvorn", home_, kModeLocal, services_));
  vorn::Error err = TryLogin(env);
  const vorn::ExitError* exit = err.As<vorn::ExitError>();
  ASSERT_NE(exit, nullptr) << err.Text();
  EXPECT_EQ(exit->Status(), 255);
  EXPECT_EQ(exit->form(), vorn::ExitError::Form::kStdout);
  // The text names .digestauth because TryLogin reports the error of the key pair, the last
  // credential it tried, and drops that of the token. The second space after "Error:" belongs to
  // the detail text, which itself starts with " ==> ".
  EXPECT_EQ(exit->Text(),
            "Error:  ==> open " + home_ +
                "/.xvorn/.digestauth: no such file or directory ~ "
                "Load digestauth failed.\nPlease login first to "
                "execute this command!\n");
}

}  // namespace
}  // namespace vorn::env
