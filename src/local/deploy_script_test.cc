// The deploy script of the README's "In CI" section, run as it stands
// against a real vorn-local with the real vornadm on PATH: it builds,
// waits, promotes, upgrades and restarts the instances (an upgrade alone
// moves none, as in the cloud), and a build that fails stops it with the
// production version left as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "local/testing/local_cloud.h"
#include "tests/harness.h"

#ifndef VORNADM_SOURCE_DIR
#error "VORNADM_SOURCE_DIR must name the source tree"
#endif

namespace vorn::local {
namespace {

using ::testing::HasSubstr;
using testing::kIdleApp;
using testing::LocalTest;

// The first sh block after the heading "## In CI" of the README; "" when
// there is none.
std::string DeployScript() {
  std::ifstream in(std::string(VORNADM_SOURCE_DIR) + "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  const size_t section = readme.find("\n## In CI\n");
  if (section == std::string::npos) return "";
  const std::string open = "\n```sh\n";
  const size_t start = readme.find(open, section);
  if (start == std::string::npos) return "";
  const size_t end = readme.find("\n```\n", start + open.size());
  if (end == std::string::npos) return "";
  return readme.substr(start + open.size(), end + 1 - start - open.size());
}

bool OnPath(const std::string& program) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    if (::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

class DeployScriptTest : public LocalTest {
 protected:
  void SetUp() override {
    LocalTest::SetUp();
    script_ = DeployScript();
    ASSERT_NE(script_, "") << "no sh block under \"## In CI\" in README.md";
    if (!OnPath("jq")) {
      GTEST_SKIP() << "jq is not installed (scripts/setup.sh installs it)";
    }
    // A CI job's credential: a key of an account, from two variables.
    AddSecondAccount();
    Start();
  }

  // `sh -c SCRIPT` as a CI job runs it: vornadm on PATH, the key in the
  // environment, the hosts file named by VORNADM_CONFIG, a fresh HOME.
  harness::RunResult Sh(const std::string& script, const std::string& app,
                        const std::string& folder) {
    harness::Invocation job;
    job.binary = "/bin/sh";
    job.args = {"-c", script};
    const std::string bin =
        std::filesystem::path(harness::BinaryPath()).parent_path().string();
    job.env = {{"PATH", bin + ":/usr/local/bin:/usr/bin:/bin"},
               {"VORNADM_ACCESS_KEY", "AKOTHER"},
               {"VORNADM_SECRET_KEY", "SKOTHER"},
               {"VORNADM_CONFIG", HostsFile()},
               {"APP", app},
               {"FOLDER", folder}};
    job.timeout = std::chrono::seconds(120);
    return harness::Run(job);
  }

  nlohmann::json Json(const std::string& app, const std::string& command) {
    harness::RunResult r =
        Sh("VORNADM_OUTPUT=json vornadm " + command + " \"$APP\"", app, "");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << r.out;
    return doc.is_object() ? doc : nlohmann::json::object();
  }

  std::string script_;
};

TEST_F(DeployScriptTest, TheReadmeScriptBuildsWaitsPromotesAndUpgrades) {
  const std::string app = "deployed";
  harness::TempDir good;
  good.WriteFile("vorn.yaml", kIdleApp);
  harness::TempDir broken;
  broken.WriteFile("vorn.yaml", "runtime: python3\nentry: missing.py\n");

  harness::RunResult r = Sh("vornadm reg \"$APP\" -m 1 >/dev/null", app, "");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = Sh(script_, app, good.path());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, app + " runs version 1\n");

  // Two instances on version 1. Without its restart the script moves
  // neither: they go on with version 1.
  r = Sh("vornadm resize \"$APP\" -n 2 >/dev/null", app, "");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string restart_line =
      "[ \"$count\" -eq 0 ] || vornadm restart \"$APP\" -r \"1:$count\" "
      ">/dev/null\n";
  std::string without_restart = script_;
  const size_t at = without_restart.find(restart_line);
  ASSERT_NE(at, std::string::npos) << script_;
  without_restart.erase(at, restart_line.size());
  r = Sh(without_restart, app, good.path());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto versions = [&] {
    std::vector<int64_t> out;
    nlohmann::json state = Json(app, "state");
    for (const nlohmann::json& instance :
         state.value("instances", nlohmann::json::array())) {
      out.push_back(instance.value("version", int64_t{0}));
    }
    return out;
  };
  EXPECT_EQ(versions(), (std::vector<int64_t>{1, 1}));

  // The whole script: both run the new version after it.
  r = Sh(script_, app, good.path());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, app + " runs version 3\n");
  EXPECT_EQ(versions(), (std::vector<int64_t>{3, 3}));

  // A build that fails ends the job with the reason, and nothing moves.
  r = Sh(script_, app, broken.path());
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("The last lines of the build log of version 4 "
                               "of deployed:\n"));
  EXPECT_THAT(r.err, HasSubstr("missing.py"));
  EXPECT_THAT(r.err, HasSubstr(R"("kind":"build")"));
  nlohmann::json info = Json(app, "info");
  EXPECT_EQ(info.value("/apps/0/version"_json_pointer, 0), 3) << info.dump();
  EXPECT_EQ(versions(), (std::vector<int64_t>{3, 3}));
}

}  // namespace
}  // namespace vorn::local
