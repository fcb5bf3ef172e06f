// vorn-local's own checks: unit cases of its parsers and signature, and
// black-box runs of the real vorn-local on ports the kernel picks, driven by
// raw HTTP requests and by the real vornadm binary pointed at its hosts
// file. Time passes by moving the service's clock, never by waiting.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/os.h"
#include "base/scope_guard.h"
#include "base/testing/scoped_env.h"
#include "codec/codec.h"
#include "http/test_socket.h"
#include "local/api/account.h"
#include "local/api/auth.h"
#include "local/api/hub_builds.h"
#include "local/api/logs.h"
#include "local/testing/local_cloud.h"
#include "local/testing/raw_http.h"
#include "settings/settings.h"
#include "tests/harness.h"
#include "tests/local_service.h"

namespace vorn::local {
namespace {

using ::testing::AnyOf;
using testing::DockerPeer;
using ::testing::HasSubstr;
using testing::kIdleApp;
using testing::kListenOnPort;
using testing::LocalPushTest;
using testing::LocalTest;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::PortOf;
using testing::RawReply;
using testing::ReadReply;

TEST(ParseLogTime, ZoneSuffixes) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  // 2014-10-26 14:11 UTC is 1414332660.
  const Case cases[] = {
      {"201410261411P0000", 1414332660},   {"201410262211P0800", 1414332660},
      {"201410260911S0500", 1414332660},   {"201410261411", std::nullopt},
      {"201413261411P0000", std::nullopt}, {"201410261460P0000", std::nullopt},
      {"201410261411X0000", std::nullopt}, {"2014102614110P000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseLogTime(c.text), c.want);
  }
}

TEST(Signature, CoversPathQueryAndOnlyFormBodies) {
  EXPECT_EQ(SignedData("/v1/vorn/vorns", "", "", ""), "/v1/vorn/vorns\n");
  EXPECT_EQ(SignedData("/a b", "a=1&b=2", "", ""), "/a b?a=1&b=2\n");
  EXPECT_EQ(SignedData("/v", "", "application/x-www-form-urlencoded", "k=v"),
            "/v\nk=v");
  EXPECT_EQ(SignedData("/v", "", "application/json", "{}"), "/v\n");
  // The server parses this body as a form too: it must be signed.
  EXPECT_EQ(
      SignedData("/v", "", "application/x-www-form-urlencoded; charset=utf-8",
                 "k=v"),
      "/v\nk=v");
  const std::string sig = Sign("secret", "/v1/vorn/vorns\n");
  EXPECT_EQ(sig.size(), 28u);
  EXPECT_EQ(sig.back(), '=');
  EXPECT_NE(sig, Sign("secreT", "/v1/vorn/vorns\n"));
}

TEST(UploadToken, ThirdPartNamesTheKey) {
  const std::string token = MakeUploadToken("src/app/k.tar", 42);
  ASSERT_EQ(std::count(token.begin(), token.end(), ':'), 2);
  const std::string third = token.substr(token.rfind(':') + 1);
  vorn::Result<std::string> json =
      codec::Base64Decode(third, codec::kBase64Url);
  ASSERT_TRUE(json.ok()) << json.err.Text();
  EXPECT_EQ(nlohmann::json::parse(json.value)["scope"],
            "vorn-src:src/app/k.tar");
}

// Sends `bytes` on a new connection to 127.0.0.1:`port`, then what `then`
// gives (when set; it may wait), and reads one reply
// (head, then as many body bytes as its Content-Length names). The bound on
// the wait is a safety limit only: a reply that depends on bytes never sent
// ends with the server's own time limits.
RawReply RawExchange(int port, const std::string& bytes,
                     const std::function<std::string()>& then = nullptr) {
  const int fd = http::testing::ConnectToLoopback(port);
  if (fd < 0) return RawReply();
  if (!http::testing::SendAll(fd, bytes)) {
    close(fd);
    return RawReply();
  }
  if (then) {
    const std::string more = then();
    // A server that answered before the rest came may have closed already:
    // its reply is read all the same.
    (void)http::testing::SendAll(fd, more);
  }
  RawReply reply_read = ReadReply(fd);
  close(fd);
  return reply_read;
}

// A connection to 127.0.0.1:`port` from the loopback address `from`
// (any of 127.0.0.0/8), or -1.
int ConnectFrom(const char* from, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

TEST_F(LocalTest, WrongSignatureAndExpiredTokenGetBadToken) {
  Start({"--token-lifetime", "30"});
  const std::string ak = service_->Printed("access key");
  const std::string sk = service_->Printed("secret key");
  ASSERT_FALSE(ak.empty());
  httplib::Client hub = Client("vornhub");
  auto signed_with = [&](const std::string& secret) {
    return hub.Get("/v1/vorn/vorns",
                   {{"Authorization",
                     "Mivo " + ak + ":" + Sign(secret, "/v1/vorn/vorns\n")}});
  };
  auto good = signed_with(sk);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
  EXPECT_EQ(good->body, "[]");
  auto forged = signed_with(sk + "x");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 401);
  EXPECT_EQ(forged->body, R"({"error":"bad token"})");
  EXPECT_EQ(forged->get_header_value("Content-Type"), "application/json");

  const std::string token = Token();
  ASSERT_FALSE(token.empty());
  auto fresh =
      hub.Get("/v1/vorn/vorns", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
  AdvanceClock(31);
  auto expired =
      hub.Get("/v1/vorn/vorns", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 401);
  EXPECT_EQ(expired->body, R"({"error":"bad token"})");
}

TEST_F(LocalTest, TokenEndpointChecksClientAndPassword) {
  Start();
  httplib::Client acc = Client("acc");
  struct Case {
    const char* name;
    std::string client_secret;
    std::string password;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"good", settings::ClientSecret(vorn::Environ::Process()), "demo-pw", 200,
       ""},
      {"wrong client secret", "0000", "demo-pw", 401, "invalid_client"},
      {"wrong password", settings::ClientSecret(vorn::Environ::Process()),
       "nope", 401, "invalid_grant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = acc.Post(
        "/oauth2/token",
        httplib::Params{
            {"grant_type", "password"},
            {"username", "demo@vorn.local"},
            {"password", c.password},
            {"client_id", settings::ClientId(vorn::Environ::Process())},
            {"client_secret", c.client_secret}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    auto body = nlohmann::json::parse(res->body);
    if (c.status == 200) {
      EXPECT_EQ(body["expires_in"], 3600);
      EXPECT_FALSE(body.value("refresh_token", "").empty());
    } else {
      EXPECT_EQ(body["error"], c.error);
    }
  }
}

TEST_F(LocalTest, ExpiredTokenIsRenewedByTheToolOnEveryRun) {
  // A lifetime well above a slow run's length: a renewed token must not
  // expire on the wall clock between its renewal and the request it signs.
  Start({"--token-lifetime", "30"});
  PasswordLogin();
  ASSERT_EQ(Vornadm({"reg", "renewal"}).exit_code, 0);
  // Time passes for both sides: the stored token has expired; each run
  // renews it in memory from the same stored refresh token.
  AdvanceClock(31);
  AgeStoredToken(31);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    harness::RunResult r = Vornadm({"list"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "renewal\n");
  }
}

TEST_F(LocalTest, StateSurvivesARestartAndResetStartsEmpty) {
  Start();
  EXPECT_THAT(service_->printed(), HasSubstr("  password:   demo-pw\n"));
  PasswordLogin();
  ASSERT_EQ(Vornadm({"reg", "keeper", "-d", "kept"}).exit_code, 0);
  service_->Stop();
  EXPECT_EQ(service_->exit_status(), 0);

  Start();
  // The demo account is announced only when it is created.
  EXPECT_THAT(service_->printed(), Not(HasSubstr("demo account")));
  harness::RunResult r = Vornadm({"list"});
  EXPECT_EQ(r.out, "keeper\n") << r.err;
  EXPECT_THAT(Vornadm({"info", "keeper"}).out,
              HasSubstr("Description:\t kept\n"));

  Start({"--reset"});
  EXPECT_THAT(service_->printed(), HasSubstr("demo account"));
  r = Vornadm({"list"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Please login with username/password or "
                               "access key/secret key first."));
}

// The password in the command line still works, but what every user of
// the machine can read as vorn-local's command line no longer holds it.
TEST_F(LocalTest, DemoPasswordIsBlankedFromTheCommandLine) {
  const std::vector<std::string> forms[] = {
      {"--reset", "--demo-password", "argv-secret-1"},
      {"--reset", "--demo-password=argv-secret-1"},
  };
  for (const std::vector<std::string>& flags : forms) {
    SCOPED_TRACE(flags.back());
    Start(flags);
    Result<std::string> cmdline =
        ReadWholeFile("/proc/" + std::to_string(service_->pid()) + "/cmdline");
    ASSERT_TRUE(cmdline.ok()) << cmdline.err.Text();
    EXPECT_THAT(cmdline.value, HasSubstr("--demo-password"));
    EXPECT_THAT(cmdline.value, Not(HasSubstr("argv-secret-1")));
    EXPECT_EQ(Vornadm({"login", "-u", "demo@vorn.local", "-p", "argv-secret-1"})
                  .exit_code,
              0);
  }

  // From the environment, where no flag names one.
  service_.reset();
  std::vector<std::string> args =
      ServiceArgs(data_.path() + "/data", {"--reset"});
  const auto file = std::find(args.begin(), args.end(), "--demo-password-file");
  ASSERT_NE(file, args.end());
  args.erase(file, file + 2);
  {
    vorn::testing::ScopedEnv env{{"VORN_LOCAL_DEMO_PASSWORD", "env-secret-2"}};
    service_ = std::make_unique<harness::LocalService>(VORN_LOCAL_BIN, args);
  }
  ASSERT_TRUE(service_->ready()) << service_->printed();
  EXPECT_EQ(Vornadm({"login", "-u", "demo@vorn.local", "-p", "env-secret-2"})
                .exit_code,
            0);
}

TEST_F(LocalTest, SecondInstanceRefusesTheTakenPorts) {
  Start();
  harness::TempDir other;
  harness::LocalService second(
      VORN_LOCAL_BIN,
      ServiceArgs(other.path(),
                  {"--account-port", std::to_string(Port("acc")), "--hub-port",
                   std::to_string(Port("vornhub")), "--log-port",
                   std::to_string(Port("vornlog")), "--upload-port",
                   std::to_string(Port("up")), "--hosts-file",
                   other.path() + "/hosts.json"}));
  EXPECT_FALSE(second.ready());
  second.Stop();
  EXPECT_EQ(second.exit_status(), 1);
  // Its fresh data folder holds no demo account, whose password it would
  // never have shown.
  harness::Invocation list;
  list.binary = VORN_LOCAL_BIN;
  list.args = {"--data", other.path(), "--list-accounts"};
  const harness::RunResult listed = harness::Run(list);
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out, "");
  // The first one still answers.
  EXPECT_EQ(
      Vornadm({"login", "-u", "demo@vorn.local", "-p", "demo-pw"}).exit_code,
      0);
}

TEST_F(LocalTest, KeyLoginJourney) {
  Start();
  harness::RunResult r =
      Vornadm({"login", "-u", service_->Printed("access key"), "-p",
               service_->Printed("secret key")});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  ASSERT_EQ(Vornadm({"reg", "hello"}).exit_code, 0);
  harness::TempDir src;
  src.WriteFile("vorn.yaml", "runtime: python3\nentry: src/app.py\n");
  src.WriteFile("src/app.py",
                "import os, socket, time\nprint('hello', flush=True)\n"
                "time.sleep(1)\ns = socket.socket()\n"
                "s.bind(('127.0.0.1', int(os.environ['PORT'])))\n"
                "s.listen()\ntime.sleep(600)\n");
  r = Vornadm({"build", "hello", "-f", src.path(), "-d", "first"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(WaitForBuild("hello"),
              MatchesRegex("\\*+hello\\*+\nversion: 1\nstate: build success\n"
                           "description: first\ncreateAt: .*\n\n"));
  EXPECT_EQ(Vornadm({"version", "hello", "-c", "-v", "1"}).out,
            "Set production version for hello succeed.\n");
  // The reply comes at once, before the instances listen.
  r = Vornadm({"resize", "hello", "-n", "2"});
  EXPECT_THAT(r.out,
              MatchesRegex("Succeed.\n"
                           "instance 1\tv1\tM0C1\t\\[state\\] Starting\n"
                           "instance 2\tv1\tM0C1\t\\[state\\] Starting\n"))
      << r.err;
  const std::string both =
      "instance 1\tv1\tM0C1\t\\[state\\] Running\t\\[uptime\\] 00:00:..\n"
      "instance 2\tv1\tM0C1\t\\[state\\] Running\t\\[uptime\\] 00:00:..\n";
  EXPECT_THAT(StateOnce("hello", both), MatchesRegex(both));
  r = Vornadm({"stop", "hello", "-i", "2"});
  EXPECT_THAT(r.out, HasSubstr("instance 2\tv1\tM0C1\t[state] Stopped\n"))
      << r.err;
  r = WaitForLog("hello", "instance 2 stopped\n");
  EXPECT_THAT(r.out, MatchesRegex("([-0-9 :]+ instance [12][ :][^\n]*\n)+"));
  EXPECT_THAT(r.out, HasSubstr(" instance 1 started, version 1, pid "));
  EXPECT_THAT(r.out, HasSubstr(" instance 2 started, version 1, pid "));
  EXPECT_THAT(r.out, HasSubstr(" instance 2: hello\n"));
  r = Vornadm({"log", "hello", "-b", "-v", "1"});
  EXPECT_THAT(r.out, HasSubstr(" unpacked 2 files, 1 folders and 0 links"));
  EXPECT_THAT(r.out, HasSubstr("build success\n"));
  EXPECT_EQ(Vornadm({"env", "hello", "-s", "-v=A1=x y"}).exit_code, 0);
  EXPECT_THAT(Vornadm({"info", "hello"}).out, HasSubstr("Instance num:\t 2\n"));
}

TEST_F(LocalTest, BuildWithoutUsableDescriptorFails) {
  Start();
  PasswordLogin();
  ASSERT_EQ(Vornadm({"reg", "broken"}).exit_code, 0);
  harness::TempDir src;
  src.WriteFile("vorn.yaml", "");
  ASSERT_EQ(Vornadm({"build", "broken", "-f", src.path()}).exit_code, 0);
  EXPECT_THAT(WaitForBuild("broken"), HasSubstr("state: build failed\n"));
  harness::RunResult r = Vornadm({"log", "broken", "-b", "-v", "1"});
  EXPECT_THAT(r.out, HasSubstr("invalid vorn.yaml"));
  // A failed version cannot become the production version.
  r = Vornadm({"version", "broken", "-c", "-v", "1"});
  EXPECT_THAT(r.err, HasSubstr("Invalid vorn app version supplied."));
}

TEST_F(LocalTest, UploadNeedsTheIssuedToken) {
  Start();
  httplib::Client up = Client("up");
  httplib::MultipartFormDataItems form{
      {"token",
       "a:b:" +
           codec::Base64Encode(R"({"scope":"vorn-src:k"})", codec::kBase64Url),
       "", ""},
      {"key", "k", "", ""},
      {"file", "data", "k", "application/octet-stream"}};
  auto res = up.Post("/", form);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(res->body, R"({"error":"bad token"})");
}

// An upload form holds a few short fields before its file: many small
// ones (each well under the size cap) are refused before the file is
// taken, however good the token.
TEST_F(LocalTest, UploadFormsWithManyFieldsAreRefused) {
  Start();
  PasswordLogin();
  ASSERT_EQ(Vornadm({"reg", "fields"}).exit_code, 0);
  const UploadGrant grant = IssueUpload("fields");
  ASSERT_FALSE(grant.token.empty());
  httplib::MultipartFormDataItems form{{"token", grant.token, "", ""},
                                       {"key", grant.key, "", ""}};
  for (int i = 0; i < 40; ++i) {
    form.push_back({"x:f" + std::to_string(i), "v", "", ""});
  }
  form.push_back({"file", "data", "k", "application/octet-stream"});
  auto res = Client("up").Post("/", form);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, R"({"error":"invalid multipart form"})");
  EXPECT_THAT(Vornadm({"version", "fields"}).out,
              HasSubstr("No version found for vorn app 'fields'"));
}

// A body the hub parses as a form is covered by the signature, whatever
// parameters its Content-Type carries: a signature made over the path alone
// cannot carry a form of the sender's choosing.
TEST_F(LocalTest, SignaturesCoverEveryBodyParsedAsAForm) {
  Start();
  const std::string ak = service_->Printed("access key");
  const std::string sk = service_->Printed("secret key");
  const std::string path = "/v1/vorn/vorns";
  const std::string type = "application/x-www-form-urlencoded; charset=utf-8";
  const std::string body = "vorn=planted&acl_mode=2&desc=x";
  httplib::Client hub = Client("vornhub");
  for (const auto& [data, status] :
       {std::pair{path + "\n", 401}, std::pair{path + "\n" + body, 200}}) {
    SCOPED_TRACE(status);
    auto res =
        hub.Post(path, {{"Authorization", "Mivo " + ak + ":" + Sign(sk, data)}},
                 body, type.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status) << res->body;
  }
}

// What a planted link or a crash leaves in the way: a link at the hosts
// file's old temporary name does not redirect the write, and an archive
// left half received by a killed vorn-local is gone after the next start.
TEST_F(LocalTest, PlantedLinksAndCrashLeftoversDoNotStick) {
  harness::TempDir elsewhere;
  elsewhere.WriteFile("victim", "keep");
  ASSERT_EQ(symlink((elsewhere.path() + "/victim").c_str(),
                    (HostsFile() + ".tmp").c_str()),
            0);
  const std::string leftover = data_.path() + "/data/archives/incoming-0123";
  std::filesystem::create_directories(data_.path() + "/data/archives");
  std::ofstream(leftover) << "half an archive";
  Start();
  EXPECT_EQ(elsewhere.ReadFile("victim"), "keep");
  EXPECT_FALSE(std::filesystem::exists(leftover));
}

TEST_F(LocalTest, RequestsAreRefusedFromTheirHeadBeforeTheBodyIsRead) {
  Start();
  const std::string token = Token();
  ASSERT_FALSE(token.empty());
  // No case sends the body its head announces: a reply can only come from
  // the head.
  const std::string huge = std::to_string(1536ull << 20);  // 1.5 GiB
  const std::string two_mib = std::to_string(2u << 20);
  const std::string upload_form =
      "--B\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n"
      "a:b:c\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\n"
      "src/x/k.tar\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"k.tar\"\r\n\r\n"
      "the first bytes of a long archive";
  struct Case {
    const char* name;
    const char* service;
    std::string head;  // up to the headers that differ
    std::string length;
    std::string after_head;  // the part of the body that is sent
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"hub without credential", "vornhub", "POST /v1/vorn/vorns HTTP/1.1\r\n",
       huge, "", 401, R"({"error":"bad token"})"},
      {"hub with an unknown token", "vornhub",
       "POST /v1/vorn/vorns HTTP/1.1\r\nAuthorization: Bearer nope\r\n", huge,
       "", 401, R"({"error":"bad token"})"},
      {"hub with an unknown access key", "vornhub",
       "POST /v1/vorn/vorns HTTP/1.1\r\nAuthorization: Mivo AKX:c2ln\r\n", huge,
       "", 401, R"({"error":"bad token"})"},
      {"hub with a good token, body over 1 MiB", "vornhub",
       "POST /v1/vorn/vorns HTTP/1.1\r\nAuthorization: Bearer " + token +
           "\r\n",
       two_mib, "", 413, R"({"error":"request entity too large"})"},
      {"run log without credential", "vornlog",
       "GET /vorn/log/v1/log?type=app&fop=x HTTP/1.1\r\n", huge, "", 401,
       R"({"error":"bad token"})"},
      {"token endpoint, body over 1 MiB", "acc",
       "POST /oauth2/token HTTP/1.1\r\n", two_mib, "", 413,
       R"({"error":"request entity too large"})"},
      {"upload over its limit", "up",
       "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\n",
       std::to_string(1100ull << 20), "", 413,
       R"({"error":"request entity too large"})"},
      {"upload with a token never issued", "up",
       "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\n",
       std::to_string(900ull << 20), upload_form, 401,
       R"({"error":"bad token"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RawReply reply =
        RawExchange(Port(c.service), c.head +
                                         "Host: 127.0.0.1\r\n"
                                         "Content-Length: " +
                                         c.length + "\r\n\r\n" + c.after_head);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  // Nothing of the refused upload stays behind.
  EXPECT_TRUE(std::filesystem::is_empty(data_.path() + "/data/archives"));
}

TEST_F(LocalTest, OneUploadTokenStoresExactlyOneOfSimultaneousUploads) {
  Start();
  PasswordLogin();
  ASSERT_EQ(Vornadm({"reg", "racing"}).exit_code, 0);
  const auto [token, key] = IssueUpload("racing");
  ASSERT_FALSE(token.empty());

  // Every upload is sent but for its last byte, then all last bytes go out
  // together, so the service handles the six at the same moment.
  constexpr int kUploads = 6;
  std::vector<std::string> archives;
  std::vector<std::string> requests;
  for (int i = 0; i < kUploads; ++i) {
    archives.push_back(std::string(256 * 1024, static_cast<char>('a' + i)));
    const std::string body =
        "--B\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" +
        token +
        "\r\n--B\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\n" +
        key +
        "\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; "
        "filename=\"k.tar\"\r\n\r\n" +
        archives.back() + "\r\n--B--\r\n";
    requests.push_back(
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "multipart/form-data; boundary=B\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  std::vector<std::thread> senders;
  std::vector<RawReply> replies(kUploads);
  std::mutex mu;
  std::condition_variable cv;
  int primed = 0;
  bool go = false;
  for (int i = 0; i < kUploads; ++i) {
    senders.emplace_back([&, i] {
      const std::string& r = requests[i];
      replies[i] = RawExchange(Port("up"), r.substr(0, r.size() - 1), [&] {
        std::unique_lock<std::mutex> lock(mu);
        ++primed;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
        return r.substr(r.size() - 1);
      });
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return primed == kUploads; });
    go = true;
    cv.notify_all();
  }
  for (std::thread& t : senders) t.join();

  int winner = -1;
  for (int i = 0; i < kUploads; ++i) {
    SCOPED_TRACE(i);
    if (replies[i].status == 200) {
      EXPECT_EQ(winner, -1) << "a second upload won";
      winner = i;
      EXPECT_EQ(replies[i].body,
                nlohmann::json({{"key", key}, {"version", 1}}).dump());
    } else if (replies[i].status != 0) {
      EXPECT_EQ(replies[i].status, 401);
      EXPECT_EQ(replies[i].body, R"({"error":"bad token"})");
    }
    // Status 0: an upload that reached its file only after the winner was
    // stored is refused at once, and the connection closed before its last
    // byte went out may have taken the reply with it.
  }
  ASSERT_NE(winner, -1);
  // The archive is the winner's alone, and the only file left.
  std::vector<std::string> files;
  for (const auto& e :
       std::filesystem::directory_iterator(data_.path() + "/data/archives")) {
    files.push_back(e.path().string());
  }
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0], std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(in)),
                           std::istreambuf_iterator<char>());
  EXPECT_TRUE(stored == archives[winner])
      << "stored " << stored.size() << " bytes of mixed uploads";
  EXPECT_THAT(Vornadm({"version", "racing"}).out,
              MatchesRegex("\\*+racing\\*+\nversion: 1\nstate: build failed\n"
                           "description: \ncreateAt: .*\n\n"));
}

TEST_F(LocalTest, AHeadSentSlowlyIsCutOffAtTheHeadTime) {
  Start({"--head-timeout", "1"});
  const int fd = ConnectFrom("127.0.0.2", Port("vornhub"));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(http::testing::SendAll(fd, "GET /v1/vorn/vorns HTTP/1.1\r\n"));
  // A header line every 200 ms keeps any single read short; the service
  // must still end the connection once the head took longer than a second.
  // The poll is the pacing and the check for the end at once; its bound
  // (10 s) is a safety limit only.
  bool ended = false;
  for (int line = 0; line < 50 && !ended; ++line) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      char buf[512];
      ended = recv(fd, buf, sizeof buf, 0) <= 0;
      if (ended) break;
    }
    ended = !http::testing::SendAll(
        fd, "X-Slow-" + std::to_string(line) + ": 1\r\n");
  }
  close(fd);
  EXPECT_TRUE(ended) << "a head trickling for 10 s was still being read";
}

// Every local client comes from the one loopback address, so a rule per
// address would let one process lock all others out. Eight connections of
// one process trickle valid requests for 8 s and keep their connections;
// meanwhile 50 other clients at once are all answered, none told "too many
// connections", and the slow ones get their answers too.
TEST_F(LocalTest, SlowConnectionsFromOneAddressLeaveWorkersForOthers) {
  Start();
  const std::string token = Token();
  ASSERT_FALSE(token.empty());
  const std::string request_line = "GET /v1/vorn/vorns HTTP/1.1\r\n";
  const std::string auth =
      "Host: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n";
  std::vector<int> slow;
  vorn::ScopeGuard close_slow([&slow] {
    for (int fd : slow) close(fd);
  });
  for (int i = 0; i < 8; ++i) {
    const int fd = ConnectFrom("127.0.0.1", Port("vornhub"));
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
    ASSERT_TRUE(http::testing::SendAll(fd, request_line));
  }
  auto honest = std::async(std::launch::async, [&] {
    std::vector<std::future<httplib::Result>> each;
    for (int i = 0; i < 50; ++i) {
      each.push_back(std::async(std::launch::async, [&] {
        httplib::Client c = Client("vornhub");
        c.set_read_timeout(std::chrono::seconds(30));
        return c.Get("/v1/vorn/vorns", {{"Authorization", "Bearer " + token}});
      }));
    }
    std::vector<std::string> outcomes;
    for (auto& f : each) {
      httplib::Result r = f.get();
      outcomes.push_back(!r ? "no answer"
                         : r->status != 200
                             ? std::to_string(r->status) + " " + r->body
                             : "ok");
    }
    return outcomes;
  });
  // A header line from each slow one every half second, 16 rounds (8 s)
  // and at least until the others are through: their heads stay unfinished
  // all the while. The poll is the pacing and a watch at once: nothing may
  // come back on a slow connection before its request is whole.
  for (int round = 0;
       round < 16 || honest.wait_for(std::chrono::milliseconds(0)) !=
                         std::future_status::ready;
       ++round) {
    std::vector<pollfd> watch;
    for (int fd : slow) watch.push_back({fd, POLLIN, 0});
    const int ready = poll(watch.data(), watch.size(), 500);
    ASSERT_EQ(ready, 0) << "a slow connection was answered or closed in round "
                        << round;
    for (int fd : slow) {
      ASSERT_TRUE(http::testing::SendAll(
          fd, "X-Slow-" + std::to_string(round) + ": 1\r\n"));
    }
  }
  const std::vector<std::string> outcomes = honest.get();
  EXPECT_EQ(outcomes, std::vector<std::string>(50, "ok"));
  // The slow requests are answered once whole, and each connection carries
  // another request after.
  for (int fd : slow) {
    SCOPED_TRACE("slow connection " + std::to_string(fd));
    ASSERT_TRUE(http::testing::SendAll(fd, auth + "\r\n"));
    RawReply first = ReadReply(fd);
    EXPECT_EQ(first.status, 200) << first.body;
    ASSERT_TRUE(http::testing::SendAll(fd, request_line + auth + "\r\n"));
    RawReply second = ReadReply(fd);
    EXPECT_EQ(second.status, 200) << second.body;
  }
}

// The kernel holds 128 connecting clients for each address (`ss -ltn`'s
// Send-Q of the listening socket), not the 5 the HTTP library was built
// with: a client beyond the backlog waits a second for its next try.
TEST_F(LocalTest, EveryAddressListensWithABacklogOf128) {
  if (std::system("command -v ss >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ss (iproute2) is not installed";
  }
  Start();
  for (const char* key : {"acc", "vornhub", "vornlog", "up", "apps"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(testing::ListenBacklog(Port(key)), 128);
  }
}

TEST_F(LocalTest, HubRefusalsUseTheHubTexts) {
  Start();
  PasswordLogin();
  ASSERT_EQ(Vornadm({"reg", "taken"}).exit_code, 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the tool's translation of the hub's text
  };
  const Case cases[] = {
      {{"reg", "abc"},
       "The length of vorn app name must between 5 and 20 characters "
       "(included)."},
      {{"reg", "Upper"},
       "Vorn name is invalid, only [a-z0-9-_] are allowed(lowercase letters, "
       "numbers, -, or _)."},
      {{"reg", "taken"},
       "The vorn app name is exist, please choose a different name then try "
       "again."},
      {{"resize", "taken", "-n", "1"},
       "Please set production version first via `vornadm version <app> -c -v "
       "<version index>`"},
      {{"resize", "absent", "-n", "1"},
       "The vorn app does not exist, to list all of your vorn apps, run "
       "`vornadm list`."},
      {{"version", "taken", "-c", "-v", "4"},
       "The vorn app version does not exist, list all version by `vornadm "
       "version <app>`."},
      {{"info", "absent"},
       "Vorn app not found, to list all of your vorn apps, run `vornadm "
       "list`."},
      // Keys no instance could read, and the names each instance is
      // started with.
      {{"env", "taken", "-s", "-v", "A B=1"},
       "The environment variable key is empty or invalid."},
      {{"env", "taken", "-s", "-v", "1A=1"},
       "The environment variable key is empty or invalid."},
      {{"env", "taken", "-s", "-v", "PORT=80"},
       "The environment variable key is empty or invalid."},
      {{"env", "taken", "-s", "-v", "VORN_APP=x"},
       "The environment variable key is empty or invalid."},
      {{"env", "taken", "-s", "-v", "VORN_VERSION=1"},
       "The environment variable key is empty or invalid."},
      {{"env", "taken", "-s", "-v", "VORN_INSTANCE=1"},
       "The environment variable key is empty or invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args.back());
    harness::RunResult r = Vornadm(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
  // None of them was stored; a good key still is.
  EXPECT_EQ(Vornadm({"env", "taken", "-s", "-v", "GOOD_KEY=1"}).exit_code, 0);
  const std::string env = Vornadm({"env", "taken"}).out;
  EXPECT_THAT(env, HasSubstr("GOOD_KEY"));
  EXPECT_THAT(env, Not(AnyOf(HasSubstr("PORT"), HasSubstr("VORN_"),
                             HasSubstr("A B"), HasSubstr("1A"))));
}

TEST_F(LocalTest, AppliedAccountsMayNotInspectOrManageTheApp) {
  AddSecondAccount();
  Start();
  PasswordLogin();
  ASSERT_EQ(Vornadm({"reg", "guarded", "-m", "1"}).exit_code, 0);
  ASSERT_EQ(
      Vornadm({"env", "guarded", "-s", "-v", "DB_PASSWORD=hunter2"}).exit_code,
      0);
  harness::TempDir src;
  src.WriteFile("vorn.yaml", kIdleApp);
  ASSERT_EQ(Vornadm({"build", "guarded", "-f", src.path()}).exit_code, 0);

  const httplib::Headers other{
      {"Authorization", "Bearer " + Token("other@vorn.local", "other-pw")}};
  httplib::Client hub = Client("vornhub");
  auto applied = hub.Post("/v1/vorn/vorns/guarded/apply", other, "",
                          "application/x-www-form-urlencoded");
  ASSERT_TRUE(applied);
  ASSERT_EQ(applied->status, 200) << applied->body;

  struct Case {
    const char* service;
    const char* method;
    std::string path;
    httplib::Params form;
  };
  const Case cases[] = {
      {"vornhub", "GET", "/v1/vorn/vorns/guarded", {}},
      {"vornhub", "GET", "/v1/vorn/vorns/guarded/imageinfo", {}},
      {"vornhub", "GET", "/v1/vorn/vorns/guarded/buildlog?version=1", {}},
      {"vornhub", "GET", "/v1/vorn/vorns/guarded/logs", {}},
      {"vornhub", "GET", "/v1/vorn/vorns/guarded/instances", {}},
      {"vornhub", "GET", "/v1/vorn/vorns/guarded/new", {}},
      {"vornhub",
       "POST",
       "/v1/vorn/vorns/guarded/env",
       {{"op", "set"}, {"key", "DB_PASSWORD"}, {"value", "mine"}}},
      {"vornhub",
       "POST",
       "/v1/vorn/vorns/guarded/action",
       {{"command", "state"}, {"index_start", "1"}, {"index_end", "9"}}},
      {"vornhub", "POST", "/v1/vorn/vorns/guarded", {{"flavor", "M1C2"}}},
      {"vornhub",
       "POST",
       "/v1/vorn/vorns/guarded/aclmode",
       {{"acl_mode", "1"}}},
      {"vornhub", "DELETE", "/v1/vorn/vorns/guarded", {}},
      {"vornlog",
       "GET",
       "/vorn/log/v1/log?type=app&fop=guarded&from=201410261411P0000"
       "&to=203010261411P0000",
       {}},
      {"vornlog", "GET", "/vorn/log/v1/realtimelog?type=app&fop=guarded", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    httplib::Client client = Client(c.service);
    httplib::Result res =
        std::string(c.method) == "GET"    ? client.Get(c.path, other)
        : std::string(c.method) == "POST" ? client.Post(c.path, other, c.form)
                                          : client.Delete(c.path, other);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(res->body, R"({"error":"user not allowed to access"})");
  }
  // The owner still sees everything, unchanged by the refusals above.
  harness::RunResult info = Vornadm({"info", "guarded"});
  EXPECT_THAT(info.out, HasSubstr("\t DB_PASSWORD = hunter2\n"));
  EXPECT_THAT(info.out, HasSubstr("Access list:\t 2002\t\n"));
  EXPECT_THAT(info.out, HasSubstr("Flavor:\t M0C1\n"));
}

TEST_F(LocalTest, RegisterQuotaAndCurrentVersionRemoval) {
  Start();
  PasswordLogin();
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(Vornadm({"reg", "quota" + std::to_string(100 + i)}).exit_code, 0);
  }
  harness::RunResult r = Vornadm({"reg", "quota999"});
  EXPECT_THAT(r.err, HasSubstr("You are not allowed to create more vorn apps"));

  harness::TempDir src;
  src.WriteFile("vorn.yaml", kIdleApp);
  ASSERT_EQ(Vornadm({"build", "quota100", "-f", src.path()}).exit_code, 0);
  ASSERT_THAT(WaitForBuild("quota100"), HasSubstr("state: build success"));
  ASSERT_EQ(Vornadm({"version", "quota100", "-c", "-v", "1"}).exit_code, 0);
  EXPECT_EQ(Vornadm({"version", "quota100", "-r", "-v", "1"}).out,
            "Remove version 1: Failed to remove the version, it is currently "
            "set as production version.\n");
}

TEST_F(LocalTest, PushNamesTheRegistryAndPushDoneMakesAVersion) {
  const std::string registry_token = "reg-token+/=";
  Start({"--registry", "127.0.0.1:5055", "--registry-token", registry_token});
  PasswordLogin();
  ASSERT_EQ(Vornadm({"reg", "pushed"}).exit_code, 0);
  httplib::Client hub = Client("vornhub");
  const httplib::Headers auth{{"Authorization", "Bearer " + Token()}};
  auto push = hub.Post("/v1/vorn/vorns/pushed/dockerimage", auth,
                       httplib::Params{{"desc", "from docker"}});
  ASSERT_TRUE(push);
  ASSERT_EQ(push->status, 200) << push->body;
  auto ret = nlohmann::json::parse(push->body);
  const std::string image = ret.value("image_name", "");
  EXPECT_THAT(image,
              MatchesRegex("127\\.0\\.0\\.1:5055/vorn/pushed:[0-9a-f]+"));
  EXPECT_EQ(ret["registry_address"], "127.0.0.1:5055");
  EXPECT_EQ(ret["token"], registry_token);
  EXPECT_EQ(ret["update_state"], true);

  auto done = [&](const std::string& name, const char* success) {
    return hub.Post("/v1/vorn/vorns/dockerimage/state", auth,
                    httplib::Params{{"image_name", name},
                                    {"push_duration", "3"},
                                    {"push_success", success}});
  };
  auto unknown = done(image + "x", "true");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->body, R"({"error":"not found"})");
  auto ok = done(image, "true");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_THAT(Vornadm({"version", "pushed"}).out,
              HasSubstr("version: 1\nstate: build success\n"
                        "description: from docker\n"));
  EXPECT_THAT(Vornadm({"log", "pushed", "-b", "-v", "1"}).out,
              HasSubstr("image " + image + " pushed in 3s\n"));
}

// A real push through the local cloud: the Docker Engine and registry that
// the test machine provides (DOCKER_HOST, DOCKERPEER_*), skipped without.
// The same push with VORNADM_DEBUG=api,body: the registry token and the
// access token appear neither in what the run prints nor in the files it
// leaves, but for the credential store.
TEST_F(LocalPushTest, TracedPushimageShowsNoSecret) {
  const char* docker_host = peer_.docker_host;
  const char* token = peer_.token;
  const char* image = peer_.image;
  ASSERT_EQ(Vornadm({"reg", "tracedapp"}).exit_code, 0);
  const nlohmann::json stored =
      nlohmann::json::parse(home_.ReadFile(".xvorn/.otoken"));

  harness::Invocation push;
  push.args = {"--local",   "--config",  HostsFile(),
               "pushimage", "tracedapp", image};
  push.home = home_.path();
  push.env = {{"DOCKER_HOST", docker_host}, {"VORNADM_DEBUG", "api,body"}};
  push.timeout = std::chrono::seconds(120);
  harness::RunResult r = harness::Run(push);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("> X-Registry-Auth: ***\n"));
  EXPECT_THAT(r.err, HasSubstr("/images/"));

  std::vector<std::pair<std::string, std::string>> places = {
      {"standard output", r.out}, {"standard error", r.err}};
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(home_.path())) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name == ".otoken") continue;
    places.emplace_back(
        entry.path().string(),
        home_.ReadFile(
            std::filesystem::relative(entry.path(), home_.path()).string()));
  }
  for (const std::string& secret :
       {std::string(token), stored.at("access_token").get<std::string>(),
        stored.at("refresh_token").get<std::string>()}) {
    for (const auto& [where, text] : places) {
      EXPECT_EQ(text.find(secret), std::string::npos)
          << "a secret in " << where;
    }
  }
}

TEST_F(LocalPushTest, PushimageThroughTheLocalCloudMakesAVersion) {
  const char* docker_host = peer_.docker_host;
  const char* image = peer_.image;
  ASSERT_EQ(Vornadm({"reg", "pushapp"}).exit_code, 0);

  harness::Invocation push;
  push.args = {"--local", "--config", HostsFile(), "pushimage",
               "pushapp", image,      "-d",        "from docker"};
  push.home = home_.path();
  push.env = {{"DOCKER_HOST", docker_host}};
  push.timeout = std::chrono::seconds(120);
  harness::RunResult r = harness::Run(push);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  EXPECT_THAT(Vornadm({"version", "pushapp"}).out,
              HasSubstr("version: 1\nstate: build success\n"
                        "description: from docker\n"));

  // The report's reply names the version the push made, which a wait and
  // the JSON document take; the engine's progress goes to standard error.
  push.env["VORNADM_OUTPUT"] = "json";
  push.env["VORNADM_WAIT"] = "60";
  r = harness::Run(push);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out, nullptr, false),
            nlohmann::json::parse(R"({"app":"pushapp","version":2,)"
                                  R"("state":"build success","state_code":2})"))
      << r.out;
  EXPECT_THAT(r.err, HasSubstr("Push image succeed"));
}

TEST_F(LocalTest, WhatAnInstancePrintsReachesTheRunLog) {
  Start();
  PasswordLogin();
  ASSERT_EQ(Vornadm({"reg", "talking"}).exit_code, 0);
  harness::TempDir src;
  src.WriteFile("vorn.yaml",
                "runtime: command\n"
                "command: echo \"out $VORN_INSTANCE\"; echo err >&2; "
                "exec " +
                    kListenOnPort + "\n");
  ASSERT_EQ(Vornadm({"build", "talking", "-f", src.path()}).exit_code, 0);
  ASSERT_THAT(WaitForBuild("talking"), HasSubstr("state: build success"));
  ASSERT_EQ(Vornadm({"version", "talking", "-c", "-v", "1"}).exit_code, 0);
  ASSERT_EQ(Vornadm({"resize", "talking", "-n", "1"}).exit_code, 0);
  // Its two pipes are read apart, so either line may reach the log first.
  for (const char* line :
       {" instance 1: out 1\n", " instance 1 stderr: err\n"}) {
    EXPECT_THAT(WaitForLog("talking", line).out, HasSubstr(line));
  }
}

// --help names the interpreter Interpreter() falls back to when no
// --python is given.
TEST_F(LocalTest, HelpGivesThePythonDefaultInUse) {
  harness::Invocation invocation;
  invocation.binary = VORN_LOCAL_BIN;
  invocation.args = {"--help"};
  const harness::RunResult r = harness::Run(invocation);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(" the python3 of python3 apps (default "
                               "/usr/bin/python3 when it is there, else "
                               "python3 on PATH)\n"));
}

// A second account comes from --add-account (its password piped), logs in
// like the demo account, and is listed; bad requests are refused and store
// nothing.
TEST_F(LocalTest, AddAccountMakesAnAccountThatLogsIn) {
  const std::string data = data_.path() + "/data";
  auto accounts = [&](std::vector<std::string> args,
                      const std::string& stdin_text) {
    harness::Invocation invocation;
    invocation.binary = VORN_LOCAL_BIN;
    invocation.args = {"--data", data};
    invocation.args.insert(invocation.args.end(), args.begin(), args.end());
    invocation.stdin_text = stdin_text;
    return harness::Run(invocation);
  };
  harness::RunResult added =
      accounts({"--add-account", "second@vorn.local"}, "second-pw\n");
  ASSERT_EQ(added.exit_code, 0) << added.err;
  EXPECT_THAT(added.out,
              MatchesRegex("vorn-local: added the account second@vorn\\.local "
                           "\\(uid 1001\\); its key, shown only this once:\n"
                           "  access key: [A-Za-z0-9]{20}\n"
                           "  secret key: [A-Za-z0-9]{40}\n"
                           "export VORNADM_ACCESS_KEY=[A-Za-z0-9]{20} "
                           "VORNADM_SECRET_KEY=[A-Za-z0-9]{40}\n"));
  struct Refusal {
    std::string email, input, error;
  };
  for (const Refusal& r : std::vector<Refusal>{
           {"second@vorn.local", "again\n",
            "there is already an account second@vorn.local"},
           {"not-an-address", "pw\n", "not an e-mail address: not-an-address"},
           {"third@vorn.local", "", "no password given for third@vorn.local"},
           {"third@vorn.local", "7-chars\n",
            "the password has fewer than 8 characters"},
           // Seven characters in nine bytes.
           {"third@vorn.local", "p\xc3\xa4sswor\n",
            "the password has fewer than 8 characters"},
       }) {
    SCOPED_TRACE(r.email);
    harness::RunResult refused = accounts({"--add-account", r.email}, r.input);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "vorn-local: " + r.error + "\n");
  }

  Start();
  EXPECT_EQ(Vornadm({"login", "-u", "second@vorn.local", "-p", "second-pw"})
                .exit_code,
            0);
  EXPECT_EQ(Vornadm({"list"}).exit_code, 0);
  service_->Stop();
  harness::RunResult listed = accounts({"--list-accounts"}, "");
  EXPECT_EQ(listed.exit_code, 0);
  // The demo account is made only in a data folder without accounts.
  EXPECT_THAT(listed.out,
              MatchesRegex("1001\tsecond@vorn\\.local\t[A-Za-z0-9]{20}\n"));
}

// PUBLIC can be tried: the demo account is an admin, and so is an account
// added with --admin; any other is refused a public app, at registration
// and at a change of mode.
TEST_F(LocalTest, PublicAppsAreForTheDemoAccountAndAddedAdmins) {
  Start();
  const std::string data = data_.path() + "/data";
  auto add = [&](std::vector<std::string> args, const std::string& password) {
    harness::Invocation invocation;
    invocation.binary = VORN_LOCAL_BIN;
    invocation.args = {"--data", data};
    invocation.args.insert(invocation.args.end(), args.begin(), args.end());
    invocation.stdin_text = password + "\n";
    return harness::Run(invocation);
  };
  harness::RunResult added =
      add({"--add-account", "boss@vorn.local", "--admin"}, "boss-pass");
  ASSERT_EQ(added.exit_code, 0) << added.err;
  EXPECT_THAT(added.out, HasSubstr("added the admin account boss@vorn.local"));
  ASSERT_EQ(add({"--add-account", "plain@vorn.local"}, "plain-pw").exit_code,
            0);
  harness::RunResult lone = add({"--admin"}, "");
  EXPECT_EQ(lone.exit_code, 2);
  EXPECT_EQ(lone.err, "vorn-local: --admin goes with --add-account\n");

  struct Case {
    const char* email;
    const char* password;
    bool admin;
  };
  const Case cases[] = {{"demo@vorn.local", "demo-pw", true},
                        {"boss@vorn.local", "boss-pass", true},
                        {"plain@vorn.local", "plain-pw", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    harness::TempDir home;
    ASSERT_EQ(VornadmIn(home.path(), {"login", "-u", c.email, "-p", c.password})
                  .exit_code,
              0);
    const std::string pub = "public" + std::to_string(++n);
    const std::string later = "later" + std::to_string(n) + "x";
    harness::RunResult reg = VornadmIn(home.path(), {"reg", pub, "-m", "0"});
    ASSERT_EQ(VornadmIn(home.path(), {"reg", later}).exit_code, 0);
    harness::RunResult mode =
        VornadmIn(home.path(), {"chmode", later, "-m", "0"});
    if (c.admin) {
      EXPECT_EQ(reg.exit_code, 0) << reg.err;
      EXPECT_EQ(mode.exit_code, 0) << mode.err;
      EXPECT_THAT(VornadmIn(home.path(), {"info", later}).out,
                  HasSubstr("PUBLIC"));
    } else {
      EXPECT_EQ(reg.exit_code, 1);
      EXPECT_THAT(reg.err,
                  HasSubstr("Only admin users can register a public vorn."));
      EXPECT_NE(mode.exit_code, 0);
      EXPECT_THAT(VornadmIn(home.path(), {"info", later}).out,
                  Not(HasSubstr("PUBLIC")));
    }
  }
}

// The serving vorn-local holds its data folder: a second one on it is
// refused before it changes anything (--reset included), naming the first
// one's pid, while the accounts can still be listed and added beside it.
TEST_F(LocalTest, ASecondVornLocalOnTheFolderIsRefusedWithTheFirstsPid) {
  Start();
  PasswordLogin();
  ASSERT_EQ(Vornadm({"reg", "keeper"}).exit_code, 0);
  const std::string data = data_.path() + "/data";
  auto run = [&](std::vector<std::string> args) {
    harness::Invocation invocation;
    invocation.binary = VORN_LOCAL_BIN;
    invocation.args = args;
    invocation.stdin_text = "third-pw\n";
    return harness::Run(invocation);
  };
  harness::TempDir other;
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "with --reset" : "without --reset");
    std::vector<std::string> args =
        ServiceArgs(data, {"--hosts-file", other.path() + "/hosts.json"});
    if (reset) args.push_back("--reset");
    harness::RunResult second = run(args);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.err, "vorn-local: the data folder " + data +
                              " is in use by another vorn-local (pid " +
                              std::to_string(service_->pid()) + ")\n");
  }
  // Nothing of the first one's was removed, and it still serves.
  EXPECT_EQ(Vornadm({"list"}).out, "keeper\n");

  harness::RunResult added =
      run({"--data", data, "--add-account", "third@vorn.local"});
  EXPECT_EQ(added.exit_code, 0) << added.err;
  harness::RunResult listed = run({"--data", data, "--list-accounts"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("\tdemo@vorn.local\t"));
  EXPECT_THAT(listed.out, HasSubstr("\tthird@vorn.local\t"));

  // Once it has stopped, the folder is free again.
  service_->Stop();
  Start();
}

// One account's stuck builds (an interpreter that never answers) leave a
// worker for another account's, and fail once they take longer than
// --build-timeout.
TEST_F(LocalTest, AnAccountLeavesAWorkerForOthersAndStuckBuildsTimeOut) {
  harness::TempDir tools;
  tools.WriteFile("python3", "#!/bin/sh\nexec sleep 600\n");
  ASSERT_EQ(chmod((tools.path() + "/python3").c_str(), 0755), 0);
  ASSERT_EQ(chmod(tools.path().c_str(), 0755), 0);
  AddSecondAccount();
  Start({"--python", tools.path() + "/python3", "--build-timeout", "4"});
  PasswordLogin();
  harness::TempDir python_app;
  python_app.WriteFile("vorn.yaml", "runtime: python3\nentry: app.py\n");
  python_app.WriteFile("app.py", "print('hi')\n");
  // As many stuck builds as there are workers.
  for (const char* app : {"stuck1", "stuck2", "stuck3", "stuck4"}) {
    ASSERT_EQ(Vornadm({"reg", app}).exit_code, 0);
    ASSERT_EQ(Vornadm({"build", app, "-f", python_app.path()}).exit_code, 0);
  }
  harness::TempDir other_home;
  ASSERT_EQ(VornadmIn(other_home.path(),
                      {"login", "-u", "other@vorn.local", "-p", "other-pw"})
                .exit_code,
            0);
  harness::TempDir idle_app;
  idle_app.WriteFile("vorn.yaml", kIdleApp);
  ASSERT_EQ(VornadmIn(other_home.path(), {"reg", "quick"}).exit_code, 0);
  ASSERT_EQ(
      VornadmIn(other_home.path(), {"build", "quick", "-f", idle_app.path()})
          .exit_code,
      0);
  std::string quick;
  for (int i = 0; i < 60; ++i) {
    quick = VornadmIn(other_home.path(), {"version", "quick"}).out;
    if (quick.find("state: building") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_THAT(quick, HasSubstr("state: build success"));
  EXPECT_THAT(Vornadm({"version", "stuck1"}).out, HasSubstr("state: building"));

  EXPECT_THAT(WaitForBuild("stuck1"), HasSubstr("state: build failed"));
  EXPECT_THAT(Vornadm({"log", "stuck1", "-b", "-v", "1"}).out,
              HasSubstr("error: the build took longer than 4 s "
                        "(--build-timeout)\n"));
}

// A build stuck in its runtime's check (an interpreter that never answers)
// holds no other app's build, and a stop of vorn-local cuts it short: the
// version stays "building" and is built afresh on the next start.
TEST_F(LocalTest, AStuckBuildHoldsNoOtherAppAndAStopCutsItShort) {
  harness::TempDir tools;
  tools.WriteFile("python3", "#!/bin/sh\nexec sleep 600\n");
  ASSERT_EQ(chmod((tools.path() + "/python3").c_str(), 0755), 0);
  // As root the check runs as the app's own user, who must reach it.
  ASSERT_EQ(chmod(tools.path().c_str(), 0755), 0);
  Start({"--python", tools.path() + "/python3"});
  PasswordLogin();
  harness::TempDir python_app;
  python_app.WriteFile("vorn.yaml", "runtime: python3\nentry: app.py\n");
  python_app.WriteFile("app.py", "print('hi')\n");
  harness::TempDir idle_app;
  idle_app.WriteFile("vorn.yaml", kIdleApp);
  for (const auto& [app, folder] : {std::pair{"stuckapp", python_app.path()},
                                    std::pair{"quickapp", idle_app.path()}}) {
    ASSERT_EQ(Vornadm({"reg", app}).exit_code, 0);
    ASSERT_EQ(Vornadm({"build", app, "-f", folder}).exit_code, 0);
  }
  EXPECT_THAT(WaitForBuild("quickapp"), HasSubstr("state: build success"));
  EXPECT_THAT(Vornadm({"version", "stuckapp"}).out,
              HasSubstr("state: building"));

  service_->Stop();
  EXPECT_EQ(service_->exit_status(), 0);
  Start();  // the machine's own python3 this time
  EXPECT_THAT(WaitForBuild("stuckapp"), HasSubstr("state: build success"));
  const std::string log = Vornadm({"log", "stuckapp", "-b", "-v", "1"}).out;
  EXPECT_THAT(log, HasSubstr("build interrupted: vorn-local stops"));
  EXPECT_THAT(log, HasSubstr("build success\n"));
}

}  // namespace
}  // namespace vorn::local
