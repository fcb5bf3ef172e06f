/*
 * Prepares a HOME with a stored token and a hosts file, runs the tool in this process against
 * them, and checks what the fake server recorded. SetUp has to come first, since Vornadm passes on
 * the hosts file path stored there.
 */
#include "tests/hub_fixture.h"

#include "codec/codec.h"
#include "tests/in_process.h"

namespace vorn::harness {

void HubTest::SetUp() {
  home_.WriteFile(
      ".xvorn/.otoken",
      std::string(R"({"access_token":")") + kToken +
          R"(","refresh_token":"r","expires_in":0,"uid":7,"ssid":"s"})",
      0600);
  hosts_file_ = WriteHostsFile(server_, home_);
}

void HubTest::ScriptBuildOfA() {
  home_.WriteFile("src/vorn.yaml", "runtime: command\ncommand: true\n");
  // The scope JSON in URL-safe base64 becomes the third colon-separated part of the upload token.
  const std::string scope = codec::Base64Encode(
      R"({"scope":"vorn-src:src/a/1.tar","deadline":9})", codec::kBase64Url);
  server_.Reply("GET", Hub("/vorns/a/new"), 200,
                R"({"token":"ak:sign:)" + scope + R"("})");
}

RunResult HubTest::Vornadm(std::vector<std::string> args,
                           std::string stdin_text) {
  Invocation invocation;
  invocation.args = std::move(args);
  invocation.args.push_back("--config");
  invocation.args.push_back(hosts_file_);
  invocation.home = home_.path();
  invocation.stdin_text = std::move(stdin_text);
  return harness::RunInProcess(invocation);
}

std::string HubTest::ErrorText(const RunResult& r) {
  EXPECT_TRUE(HasDateTimePrefix(r.err)) << r.err;
  // The prefix takes 20 characters; a shorter text comes back whole, as substr(20) would throw on
  // it.
  return r.err.size() >= 20 ? r.err.substr(20) : r.err;
}

std::vector<Recorded> HubTest::CheckedRequests() const {
  std::vector<Recorded> requests = server_.Requests();
  for (const Recorded& r : requests) {
    SCOPED_TRACE(r.method + " " + r.path);
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.Header("X-Reqid").size(), 16u);
  }
  EXPECT_TRUE(server_.Unexpected().empty());
  return requests;
}

}  // namespace vorn::harness
