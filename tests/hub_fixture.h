// A fixture for black-box tests of the hub commands: a fresh HOME holding a
// stored token, a fake hub on loopback, and a hosts file that points every
// service at it. When the test ends, the fake hub fails it on a request it
// had no reply for and on a scripted reply nothing reached; a test that
// means otherwise calls server_.AllowUnexpectedRequests() or
// server_.AllowUnusedReplies() and says why.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/hosts_file.h"

namespace vorn::harness {

class HubTest : public ::testing::Test {
 protected:
  /// The bearer token every hub request must carry.
  static constexpr char kToken[] = "test-access-token";

  void SetUp() override;

  /// Runs vornadm in-process with `args` followed by --config <hosts file>.
  RunResult Vornadm(std::vector<std::string> args, std::string stdin_text = "");

  /// The hub path of `path` ("/vorns" -> "/v1/vorn/vorns").
  static std::string Hub(const std::string& path) { return "/v1/vorn" + path; }

  /// The error text after the date-and-time prefix; fails the test when
  /// the prefix is missing.
  static std::string ErrorText(const RunResult& r);

  /// A source folder HOME/src that `build` takes, and the hub's upload
  /// token for application "a" (GET /vorns/a/new) on every request.
  void ScriptBuildOfA();

  /// Checks that every request carried the token and a request id, that no
  /// request went unanswered, and returns the requests.
  std::vector<Recorded> CheckedRequests() const;

  TempDir home_;
  StrictServer server_;
  std::string hosts_file_;
};

}  // namespace vorn::harness
