// `vornadm build` on a terminal: the binary runs with standard error on a
// pseudo-terminal (standard output stays a pipe), and draws the packing and
// the upload there; with standard error on a pipe, or TERM=dumb, it draws
// nothing, and standard output is the same in every case.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/testing/terminal_screen.h"
#include "codec/codec.h"
#include "commands/build_progress.h"
#include "tests/harness.h"
#include "tests/hosts_file.h"
#include "tests/hub_fixture.h"

namespace {

using vorn::harness::Recorded;
using vorn::harness::RunResult;

constexpr char kStdout[] =
    "Tar file been created, now uploading...\n"
    "Upload vorn app succeed, run `vornadm version <app>` to see the building "
    "progress and all of its versions as well.\n"
    "You can also see the build progress via "
    "https://console.brenvik.example.\n";

struct TerminalRun {
  std::string out;       // standard output, a pipe
  std::string terminal;  // what reached the pseudo-terminal
  int exit_code = -1;
};

// Runs the binary in `home` with standard error on a pseudo-terminal,
// standard output on a pipe and standard input empty.
TerminalRun RunOnTerminal(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env,
                          const std::string& home, const std::string& cwd) {
  vorn::harness::Invocation invocation;
  invocation.args = args;
  invocation.env = env;
  invocation.home = home;
  invocation.cwd = cwd;
  invocation.terminal_fd = 2;
  invocation.timeout = std::chrono::seconds(60);
  RunResult r = vorn::harness::Run(invocation);
  EXPECT_FALSE(r.timed_out) << "the binary did not finish";
  return {r.out, r.err, r.exit_code};
}

std::vector<std::string> Screen(const std::string& text) {
  return vorn::testing::TerminalScreen(text);
}

class BuildTerminalTest : public vorn::harness::HubTest {
 protected:
  static constexpr int64_t kBigSize = (3 << 20) + 11;  // many upload pieces

  void SetUp() override {
    HubTest::SetUp();
    home_.WriteFile("src/vorn.yaml", "image: python\n");
    home_.WriteFile("src/app/main.py", "print(1)\n");
    home_.WriteFile("src/data.bin", std::string(kBigSize, 'd'));
    home_.WriteFile("tmp/.keep", "");
    server_.Handle(
        "POST", "/up", [this](const httplib::Request&, httplib::Response& res) {
          res.status = upload_status_;
          res.set_content(
              upload_status_ == 200 ? "{}" : R"({"error":"disk full"})",
              "application/json");
        });
  }

  // The hub's answer to one Build request.
  void ReplyToBuild() {
    const std::string token =
        "ak:sign:" + vorn::codec::Base64Encode(R"({"scope":"bkt:src/k1"})",
                                               vorn::codec::kBase64Url);
    server_.Reply("GET", Hub("/vorns/app/new"), 200,
                  R"({"token":")" + token + R"("})");
  }

  std::vector<std::string> Args() const {
    return {"build", "app", "--local", "--config", hosts_file_};
  }

  std::map<std::string, std::string> Env(const std::string& term) const {
    return {{"TMPDIR", home_.path() + "/tmp"}, {"TERM", term}};
  }

  int upload_status_ = 200;  // set before the run that uploads

  // The length of the last upload's body, as the request announced it.
  int64_t UploadedLength() const {
    const std::vector<Recorded> requests = server_.Requests();
    EXPECT_FALSE(requests.empty());
    if (requests.empty()) return -1;
    EXPECT_EQ(requests.back().path, "/up");
    return std::stoll(requests.back().Header("Content-Length"));
  }
};

TEST_F(BuildTerminalTest, DrawsPackingThenUploadOnATerminal) {
  ReplyToBuild();
  TerminalRun run = RunOnTerminal(Args(), Env("xterm-256color"), home_.path(),
                                  home_.path() + "/src");
  ASSERT_EQ(run.exit_code, 0) << run.terminal;
  EXPECT_EQ(run.out, kStdout);

  const int64_t packed = 14 + 9 + kBigSize;
  const std::string total = vorn::commands::FormatBytes(UploadedLength());
  const std::vector<std::string> screen = Screen(run.terminal);
  ASSERT_EQ(screen.size(), 3u) << run.terminal;
  EXPECT_EQ(screen[0],
            "Packing: 3 files, " + vorn::commands::FormatBytes(packed));
  const std::string upload_start =
      "Uploading: " + total + " of " + total + " (100%), ";
  EXPECT_EQ(screen[1].substr(0, upload_start.size()), upload_start)
      << screen[1];
  EXPECT_EQ(screen[1].substr(screen[1].size() - 10), " 0:00 left") << screen[1];
  EXPECT_EQ(screen[2], "");
  // Drawn in place: every line starts with a carriage return, and each
  // phase ends with one line break.
  EXPECT_EQ(run.terminal.front(), '\r');
  EXPECT_EQ(run.terminal.back(), '\n');
  EXPECT_LT(run.terminal.find('\n'), run.terminal.find("Uploading"));
}

// Without a terminal that can redraw a line, nothing is drawn; standard
// output is the same either way.
TEST_F(BuildTerminalTest, DrawsNothingOnAPipeOrADumbTerminal) {
  ReplyToBuild();
  TerminalRun dumb =
      RunOnTerminal(Args(), Env("dumb"), home_.path(), home_.path() + "/src");
  EXPECT_EQ(dumb.exit_code, 0) << dumb.terminal;
  EXPECT_EQ(dumb.out, kStdout);
  EXPECT_EQ(dumb.terminal, "");

  ReplyToBuild();
  vorn::harness::Invocation invocation;
  invocation.args = Args();
  invocation.home = home_.path();
  invocation.cwd = home_.path() + "/src";
  invocation.env = {{"TMPDIR", home_.path() + "/tmp"}, {"TERM", "xterm"}};
  RunResult piped = vorn::harness::Run(invocation);
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.out, kStdout);
  EXPECT_EQ(piped.err, "");
}

// A failed upload ends the progress line before the error, so the error
// starts on a line of its own.
TEST_F(BuildTerminalTest, AFailedUploadEndsTheLineBeforeTheError) {
  ReplyToBuild();
  upload_status_ = 500;
  TerminalRun run =
      RunOnTerminal(Args(), Env("xterm"), home_.path(), home_.path() + "/src");
  EXPECT_EQ(run.exit_code, 1);
  const std::vector<std::string> screen = Screen(run.terminal);
  ASSERT_EQ(screen.size(), 5u) << run.terminal;
  EXPECT_EQ(screen[0].rfind("Packing: 3 files, ", 0), 0u) << screen[0];
  EXPECT_EQ(screen[1].rfind("Uploading: ", 0), 0u) << screen[1];
  EXPECT_TRUE(vorn::harness::HasDateTimePrefix(screen[2])) << screen[2];
  EXPECT_NE(screen[2].find("disk full"), std::string::npos) << screen[2];
  EXPECT_EQ(screen[3].rfind("Request ID: ", 0), 0u) << screen[3];
  EXPECT_EQ(screen[4], "");
}

}  // namespace
