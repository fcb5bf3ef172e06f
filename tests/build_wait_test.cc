// VORNADM_WAIT: build waits for the version its upload made, against a
// scripted hub and a fake clock, so that the pauses between the looks at
// the versions list are measured instead of waited for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.h"
#include "tests/harness.h"
#include "tests/hub_fixture.h"
#include "tests/in_process.h"

namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using vorn::harness::Invocation;
using vorn::harness::RunResult;

std::string Image(int64_t version, int state, int64_t create_secs) {
  return R"({"version":)" + std::to_string(version) + R"(,"state":)" +
         std::to_string(state) + R"(,"create_at":)" +
         std::to_string(create_secs) + R"(000000000,"desc":""})";
}

std::string Images(const std::vector<std::string>& images) {
  std::string body = R"({"images":[)";
  for (size_t i = 0; i < images.size(); ++i) {
    body += (i > 0 ? "," : "") + images[i];
  }
  return body + "]}";
}

class BuildWaitTest : public vorn::harness::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    ScriptBuildOfA();
    clock_.on_sleep = [this](int) {
      const milliseconds pause =
          std::chrono::duration_cast<milliseconds>(clock_.Slept() - slept_);
      pauses_.push_back(pause);
      slept_ = clock_.Slept();
      std::lock_guard<std::mutex> lock(mu_);
      waited_ += pause;
      return true;
    };
  }

  // The upload answers `reply`.
  void UploadAnswers(const std::string& reply) {
    server_.Handle(
        "POST", "/up",
        [this, reply](const httplib::Request&, httplib::Response& res) {
          Asked("upload");
          res.set_content(reply, "application/json");
        });
  }

  // Notes a request of the run with the time the run had waited by then.
  void Asked(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    timeline_.push_back({what, waited_});
  }

  // The versions list answers the look before the upload with `before`,
  // and the looks after it with `after` in turn, the last one for good.
  void VersionsAre(std::string before, std::vector<std::string> after) {
    server_.Handle(
        "GET", Hub("/vorns/a/imageinfo"),
        [this, before, after](const httplib::Request& req,
                              httplib::Response& res) {
          Asked("look");
          std::lock_guard<std::mutex> lock(mu_);
          asked_versions_.push_back(req.get_param_value("version"));
          const size_t look = looks_++;
          const std::string& body =
              look == 0 ? before : after[std::min(look - 1, after.size() - 1)];
          res.set_content(body, "application/json");
        });
  }

  RunResult Build(const std::string& wait, bool json = false) {
    Invocation invocation;
    invocation.args = {"build",    "a",        "-f", home_.path() + "/src",
                       "--config", hosts_file_};
    invocation.home = home_.path();
    invocation.env["VORNADM_WAIT"] = wait;
    if (json) invocation.env["VORNADM_OUTPUT"] = "json";
    return vorn::harness::RunInProcess(invocation, &clock_);
  }

  std::vector<std::string> AskedVersions() {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_versions_;
  }

  vorn::FakeClock clock_;
  std::vector<milliseconds> pauses_;
  std::chrono::system_clock::duration slept_{};
  std::mutex mu_;
  size_t looks_ = 0;
  std::vector<std::string> asked_versions_;
  // The fake time the run has waited, and each request with that time.
  milliseconds waited_{0};
  std::vector<std::pair<std::string, milliseconds>> timeline_;
};

// The version the upload names is the one waited for; the pauses grow by
// half up to ten seconds and never fall below one.
TEST_F(BuildWaitTest, WaitsForTheNamedVersionWithPausesThatGrow) {
  UploadAnswers(R"({"key":"src/a/1.tar","version":3})");
  std::vector<std::string> after(8, Images({Image(3, 0, 10)}));
  after.push_back(Images({Image(3, 2, 10)}));
  VersionsAre(Images({Image(1, 2, 1), Image(2, 1, 2)}), after);

  RunResult r = Build("600");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Upload vorn app succeed"));
  EXPECT_THAT(r.out, HasSubstr("\nversion: 3\nstate: build success\n"));
  EXPECT_THAT(
      r.err, HasSubstr("waiting at most 600 s for version 3 of a to be built"));
  EXPECT_THAT(
      pauses_,
      ElementsAreArray<milliseconds>(
          {milliseconds(1000), milliseconds(1500), milliseconds(2250),
           milliseconds(3375), milliseconds(5062), milliseconds(7593),
           milliseconds(10000), milliseconds(10000), milliseconds(10000)}));
  // The list before the upload, then the named version alone.
  std::vector<std::string> want(10, "3");
  want[0] = "";
  EXPECT_EQ(AskedVersions(), want);
}

// Without a version in the reply, the new version is the newest by creation
// time of those the list did not show before, whatever its number.
TEST_F(BuildWaitTest, WithoutANamedVersionTheNewestNewOneIsWaitedFor) {
  UploadAnswers("{}");
  VersionsAre(
      Images({Image(1, 2, 1), Image(2, 1, 2)}),
      {Images({Image(1, 2, 1), Image(2, 1, 2)}),
       Images({Image(1, 2, 1), Image(2, 1, 2), Image(5, 0, 3), Image(4, 0, 4)}),
       Images({Image(4, 2, 4)})});

  RunResult r = Build("600", /*json=*/true);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(
      nlohmann::json::parse(r.out, nullptr, false),
      nlohmann::json::parse(R"({"app":"a","version":4,"state":"build success",)"
                            R"("state_code":2})"))
      << r.out;
  EXPECT_THAT(r.err, HasSubstr("for the new version of a to be built"));
  EXPECT_THAT(r.err, HasSubstr("for version 4 of a to be built"));
  EXPECT_THAT(AskedVersions(), ElementsAre("", "", "", "4"));
  EXPECT_THAT(pauses_, ElementsAre(milliseconds(1000), milliseconds(1500),
                                   milliseconds(2250)));
}

// The wait's requests keep a second apart, the look before the upload and
// the upload included: a hub that takes one request a second refuses none.
TEST_F(BuildWaitTest, NoTwoRequestsOfTheWaitWithinASecond) {
  struct Case {
    const char* upload;
    std::vector<std::string> after;  // the looks after the upload, in turn
  } cases[] = {
      {R"({"version":3})", {Images({Image(3, 2, 10)})}},
      {R"({"version":3})",
       {Images({Image(3, 0, 10)}), Images({Image(3, 0, 10)}),
        Images({Image(3, 2, 10)})}},
      {"{}", {Images({}), Images({Image(3, 2, 10)})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.upload) +
                 ", looks: " + std::to_string(c.after.size()));
    looks_ = 0;
    timeline_.clear();
    UploadAnswers(c.upload);
    VersionsAre(Images({}), c.after);
    RunResult r = Build("600");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::lock_guard<std::mutex> lock(mu_);
    ASSERT_EQ(timeline_.size(), c.after.size() + 2);
    EXPECT_EQ(timeline_[1].first, "upload");
    // The look before the upload and the upload itself are one request
    // after the other; from the upload on, a second lies between any two.
    for (size_t i = 2; i < timeline_.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(timeline_[i].first, "look");
      EXPECT_GE(timeline_[i].second - timeline_[i - 1].second,
                milliseconds(1000));
    }
  }
}

// A failed build prints its state, shows the end of its build log on
// standard error and exits 1; the kind in JSON mode is "build".
TEST_F(BuildWaitTest, AFailedBuildExitsOneWithTheEndOfItsLog) {
  std::string log;
  for (int i = 1; i <= 25; ++i) log += "step " + std::to_string(i) + "\n";
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    looks_ = 0;
    UploadAnswers(R"({"version":3})");
    VersionsAre(Images({}), {Images({Image(3, 1, 10)})});
    server_.Reply("GET", Hub("/vorns/a/buildlog"), 200,
                  R"({"log_url":")" + server_.Url("/dl/3") + R"("})");
    server_.Reply("GET", "/dl/3", 200, log);

    RunResult r = Build("60", json);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("The last lines of the build log of version "
                                 "3 of a:\nstep 6\nstep 7\n"));
    EXPECT_THAT(r.err, HasSubstr("step 25\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("step 5\n")));
    if (json) {
      EXPECT_EQ(nlohmann::json::parse(r.out, nullptr, false),
                nlohmann::json::parse(
                    R"({"app":"a","version":3,"state":"build failed",)"
                    R"("state_code":1})"))
          << r.out;
      const std::string last =
          r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
      nlohmann::json error = nlohmann::json::parse(last, nullptr, false);
      EXPECT_EQ(error.value("kind", ""), "build") << last;
    } else {
      EXPECT_THAT(r.out, HasSubstr("version: 3\nstate: build failed\n"));
      EXPECT_THAT(r.err, HasSubstr("version 3 of a ended in the state \"build "
                                   "failed\"; its whole build log: `vornadm "
                                   "log a -b -v 3`."));
    }
  }
}

// The wait ends once its time has passed, naming the version when one is
// known; nothing is printed on standard output then.
TEST_F(BuildWaitTest, AWaitThatRunsOutExitsOneAndSaysWhatItWaitedFor) {
  struct Case {
    const char* upload;
    const char* error;
  } cases[] = {
      {R"({"version":3})",
       "version 3 of a is still building after 5 s (VORNADM_WAIT=5); the "
       "build goes on: see `vornadm version a -v 3`."},
      {"{}", "no new version of a appeared within 5 s (VORNADM_WAIT=5)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upload);
    looks_ = 0;
    pauses_.clear();
    UploadAnswers(c.upload);
    VersionsAre(Images({}),
                {c.upload == std::string("{}") ? Images({})
                                               : Images({Image(3, 0, 10)})});
    RunResult r = Build("5", /*json=*/true);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    const std::string last =
        r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    nlohmann::json error = nlohmann::json::parse(last, nullptr, false);
    EXPECT_EQ(error.value("kind", ""), "timeout") << r.err;
    EXPECT_EQ(error.value("error", ""), c.error);
    // 1 + 1.5 + 2.25 s, then one more second though only 0.25 s were
    // left: two looks are never closer than a second.
    EXPECT_THAT(pauses_, ElementsAre(milliseconds(1000), milliseconds(1500),
                                     milliseconds(2250), milliseconds(1000)));
  }
}

// A look that meets a service down for a moment is taken again; a refusal
// ends the wait at once, and so does the time with the last failure.
TEST_F(BuildWaitTest, ALookThatFailsOnTheWayIsTakenAgain) {
  struct Case {
    const char* name;
    std::vector<int> statuses;  // of the looks after the upload, in turn
    int exit_code;
    const char* error;  // the start of the error object's text
    size_t looks;       // after the upload
  } cases[] = {
      {"a 503 between two looks", {200, 503, 200}, 0, "", 3},
      {"a refusal",
       {200, 404},
       1,
       "Failed to fetch version for the app: 'a', ",
       2},
      {"failing to the end",
       {503},
       1,
       "Failed to fetch version for the app: 'a', ",
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadAnswers(R"({"version":3})");
    looks_ = 0;
    server_.Handle("GET", Hub("/vorns/a/imageinfo"),
                   [this, &c](const httplib::Request&, httplib::Response& res) {
                     std::lock_guard<std::mutex> lock(mu_);
                     const size_t look = looks_++;
                     if (look == 0) {
                       res.set_content(Images({}), "application/json");
                       return;
                     }
                     res.status =
                         c.statuses[std::min(look - 1, c.statuses.size() - 1)];
                     const bool last = look - 1 >= c.statuses.size() - 1;
                     res.set_content(res.status != 200
                                         ? R"({"error":"not now"})"
                                         : Images({Image(3, last ? 2 : 0, 10)}),
                                     "application/json");
                   });
    RunResult r = Build("5", /*json=*/true);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.exit_code == 0) {
      EXPECT_THAT(r.err, HasSubstr("looking at the versions failed, looking "
                                   "again: not now"));
    } else {
      const std::string last =
          r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
      nlohmann::json error = nlohmann::json::parse(last, nullptr, false);
      EXPECT_EQ(error.value("kind", ""), "request") << r.err;
      EXPECT_EQ(error.value("error", "").rfind(c.error, 0), 0u) << r.err;
    }
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_EQ(looks_ - 1, c.looks);
  }
}

// A value that is no number of seconds is refused before any request, by
// every command; 0 and empty mean no wait.
TEST_F(BuildWaitTest, TheVariableTakesWholeSecondsUpToAWeek) {
  server_.AllowUnusedReplies();  // the build's token is never asked for
  for (const char* value :
       {"abc", "-1", "1.5", " 5", "5s", "604801", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    for (std::vector<std::string> args :
         {std::vector<std::string>{"build", "a"}, {"list"}}) {
      SCOPED_TRACE(args[0]);
      Invocation invocation;
      invocation.args = args;
      invocation.args.insert(invocation.args.end(), {"--config", hosts_file_});
      invocation.home = home_.path();
      invocation.env["VORNADM_WAIT"] = value;
      RunResult r = vorn::harness::RunInProcess(invocation, &clock_);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_THAT(r.err, HasSubstr("VORNADM_WAIT=" + std::string(value) +
                                   " is not a number of seconds: use a whole "
                                   "number from 1 to 604800, or 0 not to "
                                   "wait."));
    }
  }
  EXPECT_THAT(server_.Requests(), ElementsAre());
  for (const char* value : {"", "0", "604800"}) {
    SCOPED_TRACE(value);
    server_.Reply("GET", Hub("/vorns"), 200, R"(["a"])");
    Invocation invocation;
    invocation.args = {"list", "--config", hosts_file_};
    invocation.home = home_.path();
    invocation.env["VORNADM_WAIT"] = value;
    RunResult r = vorn::harness::RunInProcess(invocation, &clock_);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "a\n");
  }
}

}  // namespace
