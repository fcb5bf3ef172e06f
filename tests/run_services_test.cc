// Each run of the tool sends through services made from its own variables:
// two runs in one process, side by side, each reach only their own proxy
// and write the trace only to their own error stream.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/oauth.h"
#include "auth/store.h"
#include "base/clock.h"
#include "base/environ.h"
#include "cli/run_context.h"
#include "commands/entry.h"
#include "http/test_proxy.h"
#include "tests/harness.h"

namespace vorn::harness {
namespace {

struct RunOutcome {
  int status = -1;
  std::string out;
  std::string err;
};

// One `list` of the tool in this process, with `vars` as its variables.
RunOutcome ListIn(const std::map<std::string, std::string>& vars,
                  const std::string& hosts_file) {
  const vorn::Environ environ = vorn::Environ::Of(vars);
  vorn::FakeClock clock;
  std::ostringstream out, err;
  std::istringstream in;
  const vorn::UtcZone zone;
  const vorn::WorkingFolder folder = vorn::WorkingFolder::At("/");
  cli::RunContext ctx{out, err, in, false, environ, clock, false, zone, folder};
  RunOutcome r;
  r.status = commands::RunTool({"list", "--config", hosts_file}, ctx);
  r.out = out.str();
  r.err = err.str();
  return r;
}

TEST(RunServicesTest, ConcurrentRunsEachUseTheirOwnProxyAndTrace) {
  http::testing::TestProxy proxy_a(
      http::testing::ProxyAct::kAnswer,
      http::testing::TestProxy::JsonReply(200, "[]"));
  http::testing::TestProxy proxy_b(
      http::testing::ProxyAct::kAnswer,
      http::testing::TestProxy::JsonReply(200, "[]"));
  struct Run {
    std::string name;
    const http::testing::TestProxy* proxy;
    std::string hub;
    bool traced;
  };
  const std::vector<Run> runs = {
      {"a", &proxy_a, "http://hub-a.example/v1/vorn", true},
      {"b", &proxy_b, "http://hub-b.example/v1/vorn", false},
  };
  TempDir home;
  auth::oauth::Token token;
  token.AccessToken = "tok";
  ASSERT_FALSE(auth::creds::SaveToken(home.path(), token, "xvorn"));

  std::vector<RunOutcome> outcomes(runs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < runs.size(); ++i) {
    home.WriteFile(runs[i].name + ".json",
                   R"({"vornhub": ")" + runs[i].hub + R"("})");
    std::map<std::string, std::string> vars = BaseEnvironment(home.path());
    vars["http_proxy"] = runs[i].proxy->Url();
    if (runs[i].traced) vars["VORNADM_DEBUG"] = "api";
    const std::string hosts = home.path() + "/" + runs[i].name + ".json";
    threads.emplace_back(
        [&outcomes, i, vars, hosts] { outcomes[i] = ListIn(vars, hosts); });
  }
  for (std::thread& t : threads) t.join();

  for (size_t i = 0; i < runs.size(); ++i) {
    const Run& run = runs[i];
    SCOPED_TRACE("run " + run.name);
    EXPECT_EQ(outcomes[i].status, 0) << outcomes[i].err;
    const std::vector<std::string> lines = run.proxy->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "GET " + run.hub + "/vorns HTTP/1.1");
    const bool traced = outcomes[i].err.find("* GET " + run.hub + "/vorns") !=
                        std::string::npos;
    EXPECT_EQ(traced, run.traced) << outcomes[i].err;
    // Nothing of the other run's exchange shows in this run's stream.
    const Run& other = runs[1 - i];
    EXPECT_EQ(outcomes[i].err.find(other.hub), std::string::npos)
        << outcomes[i].err;
  }
}

}  // namespace
}  // namespace vorn::harness
