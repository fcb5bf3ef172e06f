// For vorn-local's black-box tests: one real vorn-local on ports the kernel
// picks, with its clock control on, and the real vornadm pointed at the
// hosts file it writes. The service is stopped (SIGTERM, then waited for)
// when the test ends, and everything it keeps lives in the test's
// temporary folders.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "codec/codec.h"
#include "local/api/account.h"
#include "local/state/password.h"
#include "local/state/store.h"
#include "settings/settings.h"
#include "tests/harness.h"
#include "tests/local_service.h"

#ifndef VORN_LOCAL_BIN
#error "VORN_LOCAL_BIN must name the vorn-local binary"
#endif

namespace vorn::local::testing {

// The port of a base address "http://127.0.0.1:PORT[/path]"; 0 when it
// has none.
inline int PortOf(const std::string& url) {
  const size_t colon = url.rfind(':');
  if (colon == std::string::npos) return 0;
  return std::atoi(url.c_str() + colon + 1);
}

// The stored form of `password`, for accounts a test writes into the store.
inline std::string HashOf(const std::string& password) {
  vorn::Result<std::string> hash = HashPassword(password);
  EXPECT_TRUE(hash.ok()) << hash.err.Text();
  return hash.value;
}

// The password of the demo account of the tests' vorn-local.
constexpr char kDemoPassword[] = "demo-pw";

// A command that listens on $PORT and idles, printing nothing: what an
// instance must do to be Running.
inline const std::string kListenOnPort =
    "python3 -c 'import os, socket, time; s = socket.socket(); "
    "s.bind((\"127.0.0.1\", int(os.environ[\"PORT\"]))); s.listen(); "
    "time.sleep(600)'";

// A vorn.yaml whose instances listen on their port and print nothing.
inline const std::string kIdleApp =
    "runtime: command\ncommand: exec " + kListenOnPort + "\n";

// The Docker Engine and registry of tests/docker-peer, when it runs here
// (its variables are exported and the engine's socket exists).
struct DockerPeer {
  const char* docker_host;
  const char* registry;
  const char* token;
  const char* image;

  static std::optional<DockerPeer> FromEnvironment() {
    DockerPeer peer{
        std::getenv("DOCKER_HOST"), std::getenv("DOCKERPEER_REGISTRY"),
        std::getenv("DOCKERPEER_TOOL_TOKEN"), std::getenv("DOCKERPEER_IMAGE")};
    const std::string unix_prefix = "unix://";
    if (peer.docker_host == nullptr || peer.registry == nullptr ||
        peer.token == nullptr || peer.image == nullptr ||
        std::string(peer.docker_host).rfind(unix_prefix, 0) != 0 ||
        access(peer.docker_host + unix_prefix.size(), F_OK) != 0) {
      return std::nullopt;
    }
    return peer;
  }
};

class LocalTest : public ::testing::Test {
 protected:
  // vorn-local's flags for a data folder: the file of the demo password
  // the tests log in with (never the password itself, which every user of
  // the machine could read in its command line), ports the kernel picks and
  // the hosts file that names them, a short grace period, then `extra`
  // (later flags win).
  std::vector<std::string> ServiceArgs(const std::string& data,
                                       std::vector<std::string> extra) const {
    const std::string password_file = data_.path() + "/demo-password";
    std::ofstream(password_file) << kDemoPassword << "\n";
    std::vector<std::string> args{"--data",
                                  data,
                                  "--demo-password-file",
                                  password_file,
                                  "--apps-port",
                                  "0",
                                  "--account-port",
                                  "0",
                                  "--hub-port",
                                  "0",
                                  "--log-port",
                                  "0",
                                  "--upload-port",
                                  "0",
                                  "--console-port",
                                  "0",
                                  "--hosts-file",
                                  HostsFile(),
                                  "--clock-control",
                                  "--grace-seconds",
                                  "0.5"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  std::string HostsFile() const { return data_.path() + "/hosts.json"; }

  void Start(std::vector<std::string> extra = {}) {
    service_.reset();
    demo_token_.clear();
    service_ = std::make_unique<harness::LocalService>(
        VORN_LOCAL_BIN, ServiceArgs(data_.path() + "/data", std::move(extra)));
    ASSERT_TRUE(service_->ready()) << service_->printed();
    std::ifstream in(HostsFile());
    hosts_ = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(hosts_.is_object()) << "no hosts file at " << HostsFile();
  }

  // The port of the service `key` ("acc", "vornhub", "vornlog", "up", and
  // "apps" for the apps address).
  int Port(const std::string& key) const {
    return PortOf(hosts_.value(key, std::string()));
  }
  httplib::Client Client(const std::string& key) const {
    return httplib::Client("127.0.0.1", Port(key));
  }

  // Moves the service's clock on by `seconds`.
  void AdvanceClock(int64_t seconds) {
    auto res = Client("acc").Post(
        "/vorn-local/clock",
        httplib::Params{{"advance", std::to_string(seconds)}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }

  // Moves the tool's view of time on by `seconds` as well: the stored
  // token's absolute expiry comes that much closer.
  void AgeStoredToken(int64_t seconds) {
    const std::string path = home_.path() + "/.xvorn/.otoken";
    std::ifstream in(path);
    nlohmann::json token = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(token.is_object()) << path;
    ASSERT_TRUE(token["expires_in"].is_number_integer()) << token.dump();
    token["expires_in"] = token["expires_in"].get<int64_t>() - seconds;
    std::ofstream(path, std::ios::trunc) << token.dump();
  }

  // Stores `account` beside the demo account before the service first
  // starts (the demo account is made first, so it keeps its usual uid).
  void AddAccount(const NewAccount& account) {
    auto store = Store::Open(data_.path() + "/data", false);
    ASSERT_TRUE(store.ok()) << store.err.Text();
    ASSERT_TRUE(EnsureDemoAccount(*store.value, "demo-pw").ok());
    vorn::Result<uint32_t> uid = store.value->AddAccount(account);
    ASSERT_TRUE(uid.ok()) << uid.err.Text();
  }

  // Stores the demo account and a second one, "other@vorn.local" with
  // password "other-pw", before the service first starts.
  void AddSecondAccount() {
    AddAccount({.email = "other@vorn.local",
                .password_hash = HashOf("other-pw"),
                .access_key = "AKOTHER",
                .secret_key = "SKOTHER",
                .uid = 2002});
  }

  // `log APP` once its output holds `text` (a bound on the polling).
  harness::RunResult WaitForLog(const std::string& app,
                                const std::string& text) {
    harness::RunResult r;
    for (int i = 0; i < 200; ++i) {
      r = Vornadm({"log", app});
      if (r.out.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return r;
  }

  // vornadm against this service: the hosts file names every address, and
  // --local makes `build` upload to the file's "up" too.
  harness::RunResult Vornadm(std::vector<std::string> args) {
    return VornadmIn(home_.path(), std::move(args));
  }

  // Vornadm with another HOME, so another account's credential.
  harness::RunResult VornadmIn(const std::string& home,
                               std::vector<std::string> args) {
    harness::Invocation invocation;
    invocation.args = {"--local", "--config", HostsFile()};
    invocation.args.insert(invocation.args.end(), args.begin(), args.end());
    invocation.home = home;
    return harness::Run(invocation);
  }

  void PasswordLogin() {
    harness::RunResult r =
        Vornadm({"login", "-u", "demo@vorn.local", "-p", "demo-pw"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  // The token endpoint's answer to the password grant of `user`, read
  // within `wait` when given (a sign-in's delay may be longer than the
  // client's own bound).
  httplib::Result PasswordGrant(
      const std::string& user, const std::string& password,
      std::optional<std::chrono::seconds> wait = std::nullopt) {
    httplib::Client acc = Client("acc");
    if (wait) acc.set_read_timeout(*wait);
    return acc.Post(
        "/oauth2/token",
        httplib::Params{
            {"grant_type", "password"},
            {"username", user},
            {"password", password},
            {"scope", "Scope"},
            {"client_id", settings::ClientId(vorn::Environ::Process())},
            {"client_secret",
             settings::ClientSecret(vorn::Environ::Process())}});
  }

  // A token for an account (the demo one by default) straight from the
  // token endpoint.
  std::string Token(const std::string& user = "demo@vorn.local",
                    const std::string& password = "demo-pw") {
    httplib::Result res = PasswordGrant(user, password);
    if (!res || res->status != 200) return std::string();
    return nlohmann::json::parse(res->body).value("access_token", "");
  }

  // The run log of `app` as the hub keeps it: its newest lines, whatever
  // the clocks say (a `log` window follows the tool's clock instead). Asked
  // with `token`, by default the demo account's; "" when it is refused.
  std::string RunLog(const std::string& app, const std::string& token = "") {
    const std::string path = "/v1/vorn/vorns/" + app + "/logs?tail=100000";
    if (!token.empty()) {
      auto res = Client("vornhub").Get(path, Bearer(token));
      return res && res->status == 200 ? res->body : std::string();
    }
    // The demo account's token is kept between polls: each new one costs
    // a password check (a scrypt). A fresh one is asked for when the kept
    // one is refused (the clock was moved past it, say).
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (attempt > 0 || demo_token_.empty()) demo_token_ = Token();
      auto res = Client("vornhub").Get(path, Bearer(demo_token_));
      if (res && res->status == 200) return res->body;
      if (!res || res->status != 401) break;
    }
    return std::string();
  }

  // RunLog once it holds `text` (a bound on the polling); what it holds
  // then otherwise.
  std::string WaitForRunLog(const std::string& app, const std::string& text,
                            const std::string& token = "") {
    std::string log;
    for (int i = 0; i < 1200; ++i) {
      log = RunLog(app, token);
      if (log.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return log;
  }

  // The instance lines of `state APP`.
  std::string State(const std::string& app) {
    return Vornadm({"state", app}).out;
  }

  // The instance lines of `state APP` once they match `pattern` (a
  // regular expression over the whole text), or the last ones after a
  // bound: an instance says Starting until it listens.
  std::string StateOnce(const std::string& app, const std::string& pattern) {
    const std::regex want(pattern);
    std::string state;
    for (int i = 0; i < 400; ++i) {
      state = State(app);
      if (std::regex_match(state, want)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return state;
  }

  // A GET through the apps address (the "apps" key of the hosts file).
  httplib::Result AppGet(const std::string& path,
                         const httplib::Headers& headers = {}) {
    httplib::Client apps = Client("apps");
    apps.set_read_timeout(std::chrono::seconds(60));
    return apps.Get(path, headers);
  }

  static httplib::Headers Bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }

  // An upload token for `app` as the hub issues it to the demo account, and
  // the key it is for (the scope of its third part, after the bucket).
  // Empty parts, and a test failure, when the hub refused.
  struct UploadGrant {
    std::string token;
    std::string key;
  };
  UploadGrant IssueUpload(const std::string& app) {
    auto issued = Client("vornhub").Get("/v1/vorn/vorns/" + app + "/new",
                                        Bearer(Token()));
    if (!issued || issued->status != 200) {
      ADD_FAILURE() << "no upload token for " << app;
      return {};
    }
    UploadGrant grant;
    grant.token = nlohmann::json::parse(issued->body).value("token", "");
    auto scope = codec::Base64Decode(
        grant.token.substr(grant.token.rfind(':') + 1), codec::kBase64Url);
    if (!scope.ok()) {
      ADD_FAILURE() << "an upload token without a scope: " << grant.token;
      return {};
    }
    const std::string bucket_key =
        nlohmann::json::parse(scope.value, nullptr, false).value("scope", "");
    grant.key = bucket_key.substr(bucket_key.find(':') + 1);
    return grant;
  }

  // The versions of `app` once its newest build has its outcome (a bound
  // on the polling, not a time limit).
  std::string WaitForBuild(const std::string& app) {
    std::string out;
    for (int i = 0; i < 600; ++i) {
      out = Vornadm({"version", app}).out;
      if (out.find("state: building") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return out;
  }

  harness::TempDir data_;
  harness::TempDir home_;
  std::unique_ptr<harness::LocalService> service_;
  // RunLog's token of the demo account.
  std::string demo_token_;
  nlohmann::json hosts_;
};

// The local cloud started with the Docker Engine and registry that the
// test machine provides (DOCKER_HOST, DOCKERPEER_*), and a password login;
// its tests skip without them.
class LocalPushTest : public LocalTest {
 protected:
  void SetUp() override {
    LocalTest::SetUp();
    std::optional<DockerPeer> peer = DockerPeer::FromEnvironment();
    if (!peer) {
      GTEST_SKIP() << "no Docker Engine and registry on this machine "
                      "(DOCKER_HOST and DOCKERPEER_* unset, or no socket)";
    }
    peer_ = *peer;
    Start({"--registry", peer_.registry, "--registry-token", peer_.token,
           "--docker-host", peer_.docker_host});
    PasswordLogin();
  }

  DockerPeer peer_{};
};

}  // namespace vorn::local::testing
