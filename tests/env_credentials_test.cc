// Credentials and hosts file from the environment, as CI jobs give them:
// which credential signs the requests, what the store holds afterwards, and
// how a half-given key pair or a hosts file of VORNADM_CONFIG is handled.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "tests/harness.h"
#include "tests/hosts_file.h"
#include "tests/in_process.h"

namespace {

using vorn::harness::Recorded;
using vorn::harness::RunResult;

constexpr char kStoredToken[] =
    R"({"access_token":"stored-token","refresh_token":"r","expires_in":0})";
constexpr char kStoredKeys[] =
    R"({"access_key":"STORED-AK","secret_key":"stored secret"})";
constexpr char kEnvAccessKey[] = "ENV-AK";
constexpr char kEnvSecretKey[] = "env secret";

// The header a key pair gives for a GET of `path_and_query`, computed
// without the tool's signer.
std::string SignedHeader(const std::string& access_key,
                         const std::string& secret_key,
                         const std::string& path_and_query) {
  vorn::Result<std::string> sum =
      vorn::codec::HmacSha1Sum(secret_key, path_and_query + "\n");
  EXPECT_TRUE(sum.ok());
  return "Mivo " + access_key + ":" +
         vorn::codec::Base64Encode(sum.value, vorn::codec::kBase64Url);
}

class EnvCredentialsTest : public ::testing::Test {
 protected:
  // The credential folder's files and their contents; absent when the
  // folder itself does not exist.
  using Store = std::map<std::string, std::string>;

  Store StoreContents() const {
    Store files;
    const std::filesystem::path dir = home_.path() + "/.xvorn";
    if (!std::filesystem::exists(dir)) return {{"<no folder>", ""}};
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      files[name] = home_.ReadFile(".xvorn/" + name);
    }
    return files;
  }

  RunResult Vornadm(std::vector<std::string> args,
                    std::map<std::string, std::string> env,
                    bool with_config_flag = true) {
    vorn::harness::Invocation invocation;
    invocation.args = std::move(args);
    if (with_config_flag) {
      invocation.args.push_back("--config");
      invocation.args.push_back(hosts_file_);
    }
    invocation.home = home_.path();
    invocation.env = std::move(env);
    return vorn::harness::RunInProcess(invocation);
  }

  static std::string ErrorText(const RunResult& r) {
    EXPECT_TRUE(vorn::harness::HasDateTimePrefix(r.err)) << r.err;
    return r.err.size() >= 20 ? r.err.substr(20) : r.err;
  }

  vorn::harness::TempDir home_;
  vorn::harness::StrictServer server_;
  std::string hosts_file_ = vorn::harness::WriteHostsFile(server_, home_);
};

// Stored token / stored keys / environment keys / half a pair: what signs
// the request, and that the store is left as it was (or never made).
TEST_F(EnvCredentialsTest, WhichCredentialSignsAndWhatIsOnDisk) {
  const std::string kEnvHeader =
      SignedHeader(kEnvAccessKey, kEnvSecretKey, "/v1/vorn/vorns");
  const std::string kHalfAccess =
      "VORNADM_ACCESS_KEY is set but VORNADM_SECRET_KEY is not: set both to "
      "sign with that key pair, or neither to use the stored credential.\n";
  const std::string kHalfSecret =
      "VORNADM_SECRET_KEY is set but VORNADM_ACCESS_KEY is not: set both to "
      "sign with that key pair, or neither to use the stored credential.\n";
  struct Case {
    const char* name;
    Store stored;  // written before the run
    std::map<std::string, std::string> env;
    std::string want_authorization;  // "": no request at all
    std::string want_error;          // after the date and time; "": success
  };
  const Case cases[] = {
      {"stored token",
       {{".otoken", kStoredToken}},
       {},
       "Bearer stored-token",
       ""},
      {"stored keys",
       {{".digestauth", kStoredKeys}},
       {},
       SignedHeader("STORED-AK", "stored secret", "/v1/vorn/vorns"),
       ""},
      {"environment keys, nothing stored",
       {},
       {{"VORNADM_ACCESS_KEY", kEnvAccessKey},
        {"VORNADM_SECRET_KEY", kEnvSecretKey}},
       kEnvHeader,
       ""},
      {"environment keys win over a stored token",
       {{".otoken", kStoredToken}},
       {{"VORNADM_ACCESS_KEY", kEnvAccessKey},
        {"VORNADM_SECRET_KEY", kEnvSecretKey}},
       kEnvHeader,
       ""},
      {"environment keys win over stored keys",
       {{".digestauth", kStoredKeys}},
       {{"VORNADM_ACCESS_KEY", kEnvAccessKey},
        {"VORNADM_SECRET_KEY", kEnvSecretKey}},
       kEnvHeader,
       ""},
      // White space around them goes, as it does for login -u/-p.
      {"environment keys with white space",
       {},
       {{"VORNADM_ACCESS_KEY", " ENV-AK\n"},
        {"VORNADM_SECRET_KEY", "\tenv secret "}},
       kEnvHeader,
       ""},
      {"both empty: the stored credential",
       {{".otoken", kStoredToken}},
       {{"VORNADM_ACCESS_KEY", ""}, {"VORNADM_SECRET_KEY", ""}},
       "Bearer stored-token",
       ""},
      {"access key alone, a token stored",
       {{".otoken", kStoredToken}},
       {{"VORNADM_ACCESS_KEY", kEnvAccessKey}},
       "",
       kHalfAccess},
      {"secret key alone, nothing stored",
       {},
       {{"VORNADM_SECRET_KEY", kEnvSecretKey}},
       "",
       kHalfSecret},
      {"secret key empty, keys stored",
       {{".digestauth", kStoredKeys}},
       {{"VORNADM_ACCESS_KEY", kEnvAccessKey}, {"VORNADM_SECRET_KEY", " "}},
       "",
       kHalfAccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_.path() + "/.xvorn");
    for (const auto& [name, content] : c.stored) {
      home_.WriteFile(".xvorn/" + name, content, 0600);
    }
    const Store before =
        c.stored.empty() ? Store{{"<no folder>", ""}} : StoreContents();
    const size_t requests_before = server_.Requests().size();
    if (!c.want_authorization.empty()) {
      server_.Reply("GET", "/v1/vorn/vorns", 200, R"(["alpha"])");
    }

    RunResult r = Vornadm({"list"}, c.env);

    const std::vector<Recorded> requests = server_.Requests();
    if (c.want_error.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, "alpha\n");
      EXPECT_EQ(r.err, "");
      ASSERT_EQ(requests.size(), requests_before + 1);
      EXPECT_EQ(requests.back().Header("Authorization"), c.want_authorization);
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(ErrorText(r), c.want_error);
      EXPECT_EQ(requests.size(), requests_before);
    }
    EXPECT_EQ(StoreContents(), before);
  }
}

// Commands reach their services in different ways (the hub, the log service
// with its credential check first): each signs with the environment's pair
// and leaves no ~/.xvorn behind.
TEST_F(EnvCredentialsTest, EveryServiceSignsWithEnvironmentKeys) {
  server_.Reply(
      "GET", "/v1/vorn/vorns/alpha", 200,
      R"({"vorn":"alpha","owner":8,"acl_mode":3,"acl_list":[],)"
      R"("method":2,"create_time":0,"version":0,"flavor":{"name":""}})");
  server_.Reply("GET", "/vorn/log/v1/log", 200, "line", "text/plain");
  const std::map<std::string, std::string> env = {
      {"VORNADM_ACCESS_KEY", kEnvAccessKey},
      {"VORNADM_SECRET_KEY", kEnvSecretKey}};
  const std::vector<std::vector<std::string>> commands = {{"info", "alpha"},
                                                          {"log", "alpha"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    RunResult r = Vornadm(args, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  const std::vector<Recorded> requests = server_.Requests();
  ASSERT_EQ(requests.size(), commands.size());
  for (const Recorded& req : requests) {
    SCOPED_TRACE(req.path);
    const std::string target =
        req.query.empty() ? req.path : req.path + "?" + req.query;
    EXPECT_EQ(req.Header("Authorization"),
              SignedHeader(kEnvAccessKey, kEnvSecretKey, target));
  }
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/.xvorn"));
}

// login stores what it is told even with the variables set, and says on
// standard error that they win while they are set. It never signs with
// them, so half a pair does not stop it: a note on standard error, before
// anything is asked, says that the other commands will refuse to run.
TEST_F(EnvCredentialsTest, LoginWithEnvironmentKeys) {
  const std::map<std::string, std::string> both = {
      {"VORNADM_ACCESS_KEY", kEnvAccessKey},
      {"VORNADM_SECRET_KEY", kEnvSecretKey}};
  RunResult r = Vornadm({"login", "AK2", "SK2"}, both);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Note: VORNADM_ACCESS_KEY and VORNADM_SECRET_KEY are set; while "
            "they are, commands sign with that key pair instead of the "
            "credential stored now.\n");
  EXPECT_EQ(
      StoreContents(),
      (Store{{".digestauth", R"({"access_key":"AK2","secret_key":"SK2"})"}}));

  struct Half {
    const char* set;
    const char* missing;
  };
  for (const Half& half : {Half{"VORNADM_SECRET_KEY", "VORNADM_ACCESS_KEY"},
                           Half{"VORNADM_ACCESS_KEY", "VORNADM_SECRET_KEY"}}) {
    SCOPED_TRACE(half.set);
    std::filesystem::remove_all(home_.path() + "/.xvorn");
    r = Vornadm({"login", "AK3", "SK3"}, {{half.set, kEnvSecretKey}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("Note: ") + half.set + " is set but " +
                         half.missing +
                         " is not: set both to sign with that key pair, or "
                         "neither to use the stored credential.\n");
    EXPECT_EQ(
        StoreContents(),
        (Store{{".digestauth", R"({"access_key":"AK3","secret_key":"SK3"})"}}));
  }
  EXPECT_TRUE(server_.Requests().empty());
}

// VORNADM_CONFIG names the hosts file as --config does (and so wins over
// --local); --config wins over it; both are taken from the run's folder.
TEST_F(EnvCredentialsTest, HostsFileFromTheEnvironment) {
  home_.WriteFile(".xvorn/.otoken", kStoredToken, 0600);
  const std::string missing = home_.path() + "/missing.json";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string config_var;
    bool reaches_server;  // else the fatal line of an unreadable file
  };
  const Case cases[] = {
      {"variable alone", {"list"}, hosts_file_, true},
      {"variable over --local", {"list", "--local"}, hosts_file_, true},
      {"flag over variable", {"list", "--config", hosts_file_}, missing, true},
      {"variable is read", {"list"}, missing, false},
      // A relative name is taken from the run's working folder (HOME here),
      // not from the folder the test process happens to be in.
      {"relative variable", {"list"}, "hosts.json", true},
      {"relative flag", {"list", "--config", "hosts.json"}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t requests_before = server_.Requests().size();
    if (c.reaches_server) server_.Reply("GET", "/v1/vorn/vorns", 200, "[]");
    RunResult r = Vornadm(c.args, {{"VORNADM_CONFIG", c.config_var}},
                          /*with_config_flag=*/false);
    if (c.reaches_server) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(server_.Requests().size(), requests_before + 1);
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_NE(r.err.find("[FATAL]"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(missing), std::string::npos) << r.err;
      EXPECT_EQ(server_.Requests().size(), requests_before);
    }
  }
}

}  // namespace
