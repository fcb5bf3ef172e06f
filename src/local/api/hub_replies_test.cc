// What the hub and the upload service answer about the things a request
// names: an instance index with no instance is refused by name (and the
// tool shows it), and a finished upload or push names the version it made.
// Black-box: the real vorn-local on ports the kernel picks, the real vornadm.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "local/testing/local_cloud.h"
#include "tests/harness.h"

namespace vorn::local {
namespace {

using ::testing::HasSubstr;
using testing::kIdleApp;
using testing::LocalTest;
using ::testing::MatchesRegex;

// An application "idler" with a built production version and two running
// instances.
class InstanceIndexTest : public LocalTest {
 protected:
  void SetUp() override {
    LocalTest::SetUp();
    Start();
    PasswordLogin();
    ASSERT_EQ(Vornadm({"reg", "idler"}).exit_code, 0);
    harness::TempDir src;
    src.WriteFile("vorn.yaml", kIdleApp);
    ASSERT_EQ(Vornadm({"build", "idler", "-f", src.path()}).exit_code, 0);
    ASSERT_THAT(WaitForBuild("idler"), HasSubstr("state: build success"));
    ASSERT_EQ(Vornadm({"version", "idler", "-c", "-v", "1"}).exit_code, 0);
    ASSERT_EQ(Vornadm({"resize", "idler", "-n", "2"}).exit_code, 0);
    const std::string both =
        "instance 1\tv1\tM0C1\t\\[state\\] Running\t\\[uptime\\] [0-9:]+\n"
        "instance 2\tv1\tM0C1\t\\[state\\] Running\t\\[uptime\\] [0-9:]+\n";
    ASSERT_THAT(StateOnce("idler", both), MatchesRegex(both));
  }
};

TEST_F(InstanceIndexTest, AnIndexWithNoInstanceIsNamedAndNothingIsDone) {
  struct Case {
    std::vector<std::string> args;
    std::string missing;
  };
  const Case cases[] = {
      {{"start", "idler", "-i", "5"}, "instance 5 does not exist"},
      // A range that reaches past the last instance: the ones inside it
      // are left as they are, not stopped.
      {{"stop", "idler", "-r", "1:3"}, "instance 3 does not exist"},
      {{"restart", "idler", "-r", "2:4"}, "instance 3 does not exist"},
      {{"upgrade", "idler", "-i", "7"}, "instance 7 does not exist"},
      {{"state", "idler", "-r", "0:1"}, "instance 0 does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const harness::RunResult r = Vornadm(c.args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("with error: " + c.missing));
    const std::string state = State("idler");
    EXPECT_THAT(state, HasSubstr("instance 1\tv1\tM0C1\t[state] Running"));
    EXPECT_THAT(state, HasSubstr("instance 2\tv1\tM0C1\t[state] Running"));
  }
  // The indexes that exist still answer.
  const harness::RunResult both = Vornadm({"state", "idler", "-r", "1:2"});
  EXPECT_EQ(both.exit_code, 0) << both.err;
  EXPECT_THAT(both.out, HasSubstr("instance 2\t"));
}

// The reply to a finished upload and to a push's report names the version
// each made, in the one sequence of version numbers of the application.
TEST_F(LocalTest, UploadAndPushRepliesNameTheNewVersion) {
  Start();
  PasswordLogin();
  ASSERT_EQ(Vornadm({"reg", "named"}).exit_code, 0);
  for (int64_t want : {1, 2}) {
    SCOPED_TRACE(want);
    const UploadGrant grant = IssueUpload("named");
    ASSERT_FALSE(grant.token.empty());
    auto res = Client("up").Post(
        "/", httplib::MultipartFormDataItems{
                 {"token", grant.token, "", ""},
                 {"key", grant.key, "", ""},
                 {"x:desc", "d", "", ""},
                 {"file", "not an archive", grant.key, "application/x-tar"}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const nlohmann::json reply =
        nlohmann::json::parse(res->body, nullptr, false);
    EXPECT_EQ(reply.value("key", ""), grant.key);
    EXPECT_EQ(reply.value("version", int64_t{0}), want) << res->body;
  }

  httplib::Client hub = Client("vornhub");
  const httplib::Headers auth = Bearer(Token());
  auto push = [&] {
    auto res = hub.Post("/v1/vorn/vorns/named/dockerimage", auth,
                        httplib::Params{{"desc", "pushed"}});
    return res && res->status == 200
               ? nlohmann::json::parse(res->body).value("image_name", "")
               : std::string();
  };
  auto report = [&](const std::string& image, const char* success) {
    auto res = hub.Post("/v1/vorn/vorns/dockerimage/state", auth,
                        httplib::Params{{"image_name", image},
                                        {"push_duration", "1"},
                                        {"push_success", success}});
    EXPECT_TRUE(res);
    EXPECT_EQ(res ? res->status : 0, 200) << (res ? res->body : "");
    return res ? nlohmann::json::parse(res->body, nullptr, false)
               : nlohmann::json();
  };
  const std::string failed = push();
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(report(failed, "false"), nlohmann::json::object());
  const std::string image = push();
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(report(image, "true"), (nlohmann::json{{"version", 3}}));
  // A repeated report makes nothing new and names the same version.
  EXPECT_EQ(report(image, "true"), (nlohmann::json{{"version", 3}}));
  EXPECT_THAT(Vornadm({"version", "named"}).out,
              ::testing::Not(HasSubstr("version: 4\n")));
}

}  // namespace
}  // namespace vorn::local
