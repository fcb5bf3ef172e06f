// The newcomer's session of `make demo`, end to end: a real vorn-local on the
// fixed loopback ports of `--local` (in a network namespace of this test's
// own, so that nothing else on the machine shares them) and the real vornadm
// binary, run once after a password
// login and once after an access-key login (every later request then signed
// and checked by vorn-local). Every output is checked whole; only times,
// uptimes and the generated keys are matched by pattern.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "settings/settings.h"
#include "tests/harness.h"
#include "tests/local_service.h"

namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

constexpr char kPassword[] = "demo-journey-pw";
// The pause between two looks at something that is on its way.
constexpr std::chrono::milliseconds kPollPause{50};

// Patterns of the variable parts, in the POSIX extended syntax that
// MatchesRegex uses on this platform: a date and time of day as
// "YYYY-MM-DD HH:MM:SS", and an instance's uptime.
constexpr char kDateTime[] =
    "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
constexpr char kUptime[] = "\\[uptime\\] [0-9]{2}:[0-9]{2}:[0-9]{2}";

// vorn-local started as `make demo` starts it, stopped with SIGTERM (and
// waited for) on destruction. Everything it prints up to "vorn-local: ready"
// is kept in printed().
enum class LoginKind { kWithPassword, kWithKey };

class DemoJourneyTest : public ::testing::Test {
 protected:
  // `vornadm --local ARGS` in this run's HOME, from the repository root.
  vorn::harness::RunResult Vornadm(std::vector<std::string> args) {
    vorn::harness::Invocation invocation;
    invocation.args = {"--local"};
    invocation.args.insert(invocation.args.end(), args.begin(), args.end());
    invocation.home = home_.path();
    invocation.cwd = VORNADM_SOURCE_DIR;
    if (traced_) invocation.env["VORNADM_DEBUG"] = "api,body";
    return vorn::harness::Run(invocation);
  }

  // A bearer token of the demo account, straight from the account
  // service, for the apps address.
  httplib::Headers OwnerCredential() {
    httplib::Client acc("127.0.0.1", 9100);
    auto res = acc.Post(
        "/oauth2/token",
        httplib::Params{
            {"grant_type", "password"},
            {"username", "demo@vorn.local"},
            {"password", kPassword},
            {"client_id", vorn::settings::ClientId(vorn::Environ::Process())},
            {"client_secret",
             vorn::settings::ClientSecret(vorn::Environ::Process())}});
    EXPECT_TRUE(res && res->status == 200);
    if (!res || res->status != 200) return {};
    const std::string token = nlohmann::json::parse(res->body, nullptr, false)
                                  .value("access_token", "");
    secrets_.push_back(token);
    return {{"Authorization", "Bearer " + token}};
  }

  // The app's answer at its address; the instances take a moment to listen
  // after a start (a bound on the polling, not a time limit).
  std::string AskApp(const httplib::Headers& headers) {
    httplib::Client apps("127.0.0.1", 12600);
    for (int i = 0; i < 200; ++i) {
      auto res = apps.Get("/hello/", headers);
      if (res && res->status != 502) return res->body;
      std::this_thread::sleep_for(kPollPause);
    }
    return "no answer";
  }

  // The run log once it holds `text`.
  std::string WaitForLog(const std::string& text) {
    std::string out;
    for (int i = 0; i < 200; ++i) {
      out = Vornadm({"log", "hello"}).out;
      if (out.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(kPollPause);
    }
    return out;
  }

  // Runs one step and checks that it succeeded quietly (but for the trace);
  // returns its output.
  std::string Step(std::vector<std::string> args) {
    vorn::harness::RunResult r = Vornadm(args);
    EXPECT_EQ(r.exit_code, 0) << args[0] << "\n" << r.out << r.err;
    if (traced_) {
      traces_ += r.err;
      outputs_ += r.out;
    } else {
      EXPECT_EQ(r.err, "") << args[0];
    }
    return r.out;
  }

  // The whole session after a login of the given kind.
  void Journey(LoginKind login);
  // The session with VORNADM_DEBUG=api,body: the same outputs, and no secret
  // of the run in them, in the trace or in any file the run leaves but the
  // credential store itself.
  void TracedJourney(LoginKind login);

  bool traced_ = false;
  std::string traces_;
  std::string outputs_;
  std::vector<std::string> secrets_;

  vorn::harness::TempDir data_;
  vorn::harness::TempDir home_;
};

void DemoJourneyTest::Journey(LoginKind login) {
  if (const std::string why = vorn::harness::UsePrivateLoopback();
      !why.empty()) {
    GTEST_SKIP() << "no network namespace of this test's own (" << why
                 << "): the fixed ports of --local could clash";
  }
  const std::string data = data_.path() + "/data";
  data_.WriteFile("demo-password", std::string(kPassword) + "\n");
  vorn::harness::LocalService service(
      VORN_LOCAL_BIN, {"--data", data, "--reset", "--demo-password-file",
                       data_.path() + "/demo-password"});
  ASSERT_TRUE(service.ready()) << service.printed();
  EXPECT_THAT(
      service.printed(),
      MatchesRegex("vorn-local: created the demo account \\(shown only this "
                   "once\\):\n"
                   "  email:      demo@vorn\\.local\n"
                   "  password:   demo-journey-pw\n"
                   "  access key: [A-Za-z0-9]{20}\n"
                   "  secret key: [A-Za-z0-9]{40}\n"
                   "vorn-local: to use it without storing a credential:\n"
                   "export VORNADM_ACCESS_KEY=[A-Za-z0-9]{20} "
                   "VORNADM_SECRET_KEY=[A-Za-z0-9]{40}\n"
                   "vorn-local: data in [^\n]+\n"
                   "vorn-local: account http://127\\.0\\.0\\.1:9100, hub "
                   "http://127\\.0\\.0\\.1:12500/v1/vorn, run logs "
                   "http://127\\.0\\.0\\.1:2237/vorn/log, upload "
                   "http://127\\.0\\.0\\.1:11200, apps "
                   "http://127\\.0\\.0\\.1:12600, console "
                   "http://127\\.0\\.0\\.1:12700\n"
                   "vorn-local: ready\n"));
  EXPECT_NE(service.printed().find("vorn-local: data in " + data + "\n"),
            std::string::npos);

  const bool key = login == LoginKind::kWithKey;
  const std::string user =
      key ? service.Printed("access key") : "demo@vorn.local";
  const std::string secret = key ? service.Printed("secret key") : kPassword;
  secrets_ = {service.Printed("secret key"), kPassword};
  EXPECT_EQ(
      Step({"login", "-u", user, "-p", secret}),
      "Login with your email(or access key) and password(or secret key) to "
      "proceed with vorn.\n"
      "If you don't have the required credentials, navigate to "
      "http://127.0.0.1:12700 to create one.\n");
  // Only the credential of the chosen kind is stored, so every later run
  // authenticates with it: bearer tokens or signatures.
  EXPECT_EQ(home_.Exists(".xvorn/.otoken"), !key);
  EXPECT_EQ(home_.Exists(".xvorn/.digestauth"), key);
  if (!key) {
    const nlohmann::json token =
        nlohmann::json::parse(home_.ReadFile(".xvorn/.otoken"));
    secrets_.push_back(token.at("access_token").get<std::string>());
    secrets_.push_back(token.at("refresh_token").get<std::string>());
  }

  EXPECT_EQ(Step({"reg", "hello", "-d", "My first vorn app"}),
            "Registering vorn hello...\n"
            "Vorn name:\t hello\n"
            "Access mode:\t PRIVATE\n"
            "Description:\t My first vorn app\n"
            "\n"
            "To run an vorn app, you should:\n"
            "1. Deploy it via\n"
            "\t`vornadm build <app> -f <dir>` \n"
            "2. Set production version via\n"
            "\t`vornadm version <app> -c -v <version index>`\n"
            "3. Create one or more instances and run it via\n"
            "\t`vornadm resize <app> -n <number of instances>`.\n");

  EXPECT_EQ(Step({"build", "hello", "-f", "examples/hello"}),
            "Tar file been created, now uploading...\n"
            "Upload vorn app succeed, run `vornadm version <app>` to see the "
            "building progress and all of its versions as well.\n"
            "You can also see the build progress via "
            "http://127.0.0.1:12700.\n");

  // A bound on the polling, not a time limit: the build takes a second.
  const std::string version_head =
      "\\*{9}hello\\*{9}\n"
      "version: 1\n"
      "state: ";
  const std::string version_tail =
      "\ndescription: \n"
      "createAt: " +
      std::string(kDateTime) + "(\\.[0-9]+)? \\+0000 UTC\n\n";
  std::string versions;
  for (int i = 0; i < 60; ++i) {
    versions = Step({"version", "hello"});
    if (versions.find("state: build success") != std::string::npos) break;
    ASSERT_THAT(versions,
                MatchesRegex(version_head + "building" + version_tail));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_THAT(versions,
              MatchesRegex(version_head + "build success" + version_tail));

  EXPECT_EQ(Step({"version", "hello", "-c", "-v", "1"}),
            "Set production version for hello succeed.\n");

  const std::string two_running =
      "instance 1\tv1\tM0C1\t\\[state\\] Running\t" + std::string(kUptime) +
      "\ninstance 2\tv1\tM0C1\t\\[state\\] Running\t" + kUptime + "\n";
  // The reply comes at once: an instance is Starting until it listens
  // (a fast one may be Running already).
  const std::string two_starting =
      "instance 1\tv1\tM0C1\t\\[state\\] (Starting|Running\t" +
      std::string(kUptime) +
      ")\ninstance 2\tv1\tM0C1\t\\[state\\] (Starting|Running\t" + kUptime +
      ")\n";
  EXPECT_THAT(Step({"resize", "hello", "-n", "2"}),
              MatchesRegex("Succeed\\.\n" + two_starting));
  // "Running" means listening (a bound on the polling, not a time limit).
  std::string state;
  for (int i = 0; i < 200; ++i) {
    state = Step({"state", "hello"});
    if (::testing::Matches(MatchesRegex(two_running))(state)) break;
    std::this_thread::sleep_for(kPollPause);
  }
  EXPECT_THAT(state, MatchesRegex(two_running));
  // The app answers through the apps address to its owner, its instances
  // in turn.
  const httplib::Headers owner = OwnerCredential();
  const std::string first = "hello from hello, instance 1\n";
  const std::string second = "hello from hello, instance 2\n";
  std::set<std::string> answered;
  for (int i = 0; i < 200 && answered.size() < 2; ++i) {
    const std::string answer = AskApp(owner);
    answered.insert(answer);
    if (answer == first) std::this_thread::sleep_for(kPollPause);
  }
  EXPECT_THAT(answered, ElementsAre(first, second));
  const std::string one = AskApp(owner);
  EXPECT_THAT(one, AnyOf(first, second));
  EXPECT_NE(AskApp(owner), one);
  EXPECT_EQ(AskApp({}), "credential required\n");
  const std::string log = WaitForLog("\"GET / HTTP/1.1\" 200");
  for (const char* line :
       {" instance 1 started, version 1, pid ",
        " instance 2 started, version 1, pid ",
        " instance 1: hello instance 1 listening on port ",
        " instance 2: hello instance 2 listening on port ",
        " instance 1: 127.0.0.1 \"GET / HTTP/1.1\" 200 -\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_THAT(log, MatchesRegex("(" + std::string(kDateTime) +
                                " instance [12][ :][^\n]*\n)+"));
  EXPECT_EQ(Step({"env", "hello", "-s", "-v", "GREETING=Hi"}), "Succeed.\n");
  EXPECT_THAT(Step({"info", "hello"}),
              MatchesRegex("\\*{9}hello \\*{9}\n"
                           "Vorn name:\t hello\n"
                           "Owner:\t\t 1001\n"
                           "Version:\t 1\n"
                           "Access mode:\t PRIVATE\n"
                           "Access method:\t vapp\n"
                           "Access url:\t http://hello\\.localhost:12600/\n"
                           "Description:\t My first vorn app\n"
                           "Create time:\t " +
                           std::string(kDateTime) +
                           " \\+0000 UTC\n"
                           "Instance num:\t 2\n"
                           "Max instanceNum: 10\n"
                           "Flavor:\t M0C1\n"
                           "Environments:\n"
                           "\t GREETING = Hi\n"
                           "Access list:\t \n"
                           "\n"));
  // A changed variable reaches the instances at their next start.
  EXPECT_THAT(Step({"restart", "hello"}),
              MatchesRegex("(.*\n)*" + two_starting));
  for (int i = 0; i < 200; ++i) {
    state = Step({"state", "hello"});
    if (::testing::Matches(MatchesRegex(two_running))(state)) break;
    std::this_thread::sleep_for(kPollPause);
  }
  EXPECT_THAT(state, MatchesRegex(two_running));
  EXPECT_THAT(AskApp(owner), MatchesRegex("Hi from hello, instance [12]\n"));
}

void DemoJourneyTest::TracedJourney(LoginKind login) {
  traced_ = true;
  Journey(login);
  // The trace is there, and masks what it must.
  EXPECT_NE(traces_.find("* POST http://127.0.0.1:12500/v1/vorn/vorns"),
            std::string::npos);
  EXPECT_NE(traces_.find("> Authorization: ***\n"), std::string::npos);
  EXPECT_NE(traces_.find("\"token\":\"***\""), std::string::npos);
  if (login == LoginKind::kWithPassword) {
    EXPECT_NE(traces_.find("password=***"), std::string::npos);
    EXPECT_NE(traces_.find("\"access_token\":\"***\""), std::string::npos);
  }

  std::vector<std::pair<std::string, std::string>> places = {
      {"standard output", outputs_}, {"standard error", traces_}};
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(home_.path())) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    // The credential store holds the credential: that is its purpose.
    if (name == ".otoken" || name == ".digestauth") continue;
    places.emplace_back(
        entry.path().string(),
        home_.ReadFile(
            std::filesystem::relative(entry.path(), home_.path()).string()));
  }
  ASSERT_GE(secrets_.size(), 2u);
  for (const std::string& secret : secrets_) {
    ASSERT_GE(secret.size(), 8u);
    for (const auto& [where, text] : places) {
      EXPECT_EQ(text.find(secret), std::string::npos)
          << "a secret in " << where;
    }
  }
}

TEST_F(DemoJourneyTest, WithPasswordLogin) {
  Journey(LoginKind::kWithPassword);
}

TEST_F(DemoJourneyTest, WithKeyLogin) { Journey(LoginKind::kWithKey); }

TEST_F(DemoJourneyTest, TracedWithPasswordLogin) {
  TracedJourney(LoginKind::kWithPassword);
}

TEST_F(DemoJourneyTest, TracedWithKeyLogin) {
  TracedJourney(LoginKind::kWithKey);
}

}  // namespace
