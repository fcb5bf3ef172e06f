// Black-box checks of a HOME the tool cannot write to: the texts and
// streams of a failed login and of a missing credential stay as they are,
// and one more line on standard error names the folder and the system's
// reason. HOME is made read-only in a private mount namespace, since root
// writes through any mode bits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/hosts_file.h"
#include "tests/hub_fixture.h"

namespace {

using vorn::harness::Invocation;
using vorn::harness::RunResult;

// Runs "$@" with $RO mounted read-only over itself.
constexpr char kReadOnly[] =
    "mount --make-rprivate / || exit 90; "
    "mount --bind \"$RO\" \"$RO\" || exit 91; "
    "mount -o remount,bind,ro \"$RO\" || exit 92; "
    "exec \"$@\"";

class ReadOnlyHomeTest : public vorn::harness::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount";
    RunResult probe = InReadOnly(home_.path(), {"/bin/true"});
    if (probe.exit_code != 0) {
      GTEST_SKIP() << "no read-only bind mount here (exit " << probe.exit_code
                   << "): " << probe.err;
    }
  }

  // `command` (a program and its arguments) with HOME at `home`, which is
  // read-only for the run.
  static RunResult InReadOnly(const std::string& home,
                              std::vector<std::string> command) {
    Invocation invocation;
    invocation.binary = "/usr/bin/unshare";
    invocation.args = {"-m", "sh", "-c", kReadOnly, "sh"};
    invocation.args.insert(invocation.args.end(), command.begin(),
                           command.end());
    invocation.home = home;
    invocation.env["RO"] = home;
    return vorn::harness::Run(invocation);
  }
};

TEST_F(ReadOnlyHomeTest, FailuresNameTheFolderAndTheReason) {
  const std::string bare = home_.path() + "/bare";
  home_.WriteFile("bare/.keep", "");
  const std::string folder = bare + "/.xvorn";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out_end;  // how standard output ends, as it always did
  } cases[] = {
      {"key login",
       {"login", "-u", "AK", "-p", "SK"},
       "LoginByAccessKey failed:  ==> mkdir " + folder +
           ": read-only file system ~ GetAppDataDir failed\n"},
      {"command without a credential",
       {"list", "--local"},
       "Error:  ==> mkdir " + folder +
           ": read-only file system ~ Load digestauth failed.\n"
           "Please login first to execute this command!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> command = {vorn::harness::BinaryPath()};
    command.insert(command.end(), c.args.begin(), c.args.end());
    RunResult r = InReadOnly(bare, command);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_TRUE(r.out.ends_with(c.out_end)) << r.out;
    EXPECT_EQ(ErrorText(r), "cannot create the credential folder " + folder +
                                ": read-only file system\n");
  }
}

// A stored credential is read from a read-only HOME as from any other, and
// nothing more is said.
TEST_F(ReadOnlyHomeTest, StoredCredentialStillWorks) {
  server_.Reply("GET", Hub("/vorns"), 200, R"(["a"])");
  RunResult r = InReadOnly(home_.path(), {vorn::harness::BinaryPath(), "list",
                                          "--config", hosts_file_});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "a\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
