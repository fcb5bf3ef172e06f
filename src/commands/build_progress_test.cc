#include "commands/build_progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/environ.h"
#include "base/testing/terminal_screen.h"
#include "cli/testing/execute.h"

namespace vorn::commands {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t kMiB = 1 << 20;

// Standard error as a terminal receives it, with the clock's time of every
// redraw (each starts with a carriage return).
class TerminalSink : public std::streambuf {
 public:
  explicit TerminalSink(vorn::Clock& clock) : clock_(clock) {}

  std::string text;
  std::vector<vorn::Clock::time_point> redraws;

  // The lines a terminal shows once everything is written.
  std::vector<std::string> Screen() const {
    return vorn::testing::TerminalScreen(text);
  }

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    if (c == '\r') redraws.push_back(clock_.Now());
    text += traits_type::to_char_type(c);
    return c;
  }

 private:
  vorn::Clock& clock_;
};

class BuildProgressTest : public ::testing::Test {
 protected:
  vorn::FakeClock clock_;
  TerminalSink sink_{clock_};
  std::ostream err_{&sink_};
};

TEST(WantsProgressTest, OnlyOnATerminalThatIsNotDumb) {
  struct Case {
    bool terminal;
    const char* term;  // nullptr: unset
    bool want;
  } cases[] = {
      {true, "xterm-256color", true}, {true, nullptr, true},
      {true, "dumb", false},          {false, "xterm", false},
      {false, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.terminal ? "terminal " : "pipe ") +
                 (c.term != nullptr ? c.term : "<unset>"));
    std::map<std::string, std::string> vars;
    if (c.term != nullptr) vars["TERM"] = c.term;
    cli::testing::World world(vars);
    cli::RunContext ctx = world.Context(c.terminal);
    EXPECT_EQ(WantsProgress(ctx), c.want);
  }
}

TEST_F(BuildProgressTest, DisabledWritesNothing) {
  {
    BuildProgress progress(err_, clock_, false);
    progress.Packing({3, 100});
    progress.EndPacking();
    progress.StartUpload();
    progress.Uploading(50, 200);
    clock_.Advance(seconds(1));
    progress.Uploading(200, 200);
    progress.EndUpload();
    progress.Packing({4, 100});  // left open, then the display goes
  }
  EXPECT_EQ(sink_.text, "");
}

// Packing, then the upload with its rate and time left, each phase ending
// in its final state on a line of its own.
TEST_F(BuildProgressTest, PackingThenUploadLines) {
  BuildProgress progress(err_, clock_, true);
  progress.Packing({0, 512});
  clock_.Advance(milliseconds(150));
  progress.Packing({1, 1536});
  progress.Packing({2, 3 * kMiB});  // too soon to be drawn on its own
  progress.EndPacking();
  EXPECT_EQ(sink_.Screen(),
            (std::vector<std::string>{"Packing: 2 files, 3.0 MiB", ""}));

  progress.StartUpload();
  progress.Uploading(0, 10 * kMiB);
  clock_.Advance(milliseconds(99));
  progress.Uploading(kMiB / 10, 10 * kMiB);  // too soon to be drawn
  EXPECT_EQ(sink_.Screen().back(),
            "Uploading: 0 B of 10.0 MiB (0%), -- /s, --:-- left");
  clock_.Advance(milliseconds(1));
  progress.Uploading(kMiB / 4, 10 * kMiB);
  EXPECT_EQ(sink_.Screen().back(),
            "Uploading: 256.0 KiB of 10.0 MiB (2%), 2.5 MiB/s, 0:04 left");
  clock_.Advance(milliseconds(1900));
  progress.Uploading(4 * kMiB, 10 * kMiB);
  EXPECT_EQ(sink_.Screen().back(),
            "Uploading: 4.0 MiB of 10.0 MiB (40%), 2.0 MiB/s, 0:03 left");
  clock_.Advance(seconds(3));
  progress.Uploading(10 * kMiB, 10 * kMiB);
  progress.EndUpload();
  EXPECT_EQ(
      sink_.Screen(),
      (std::vector<std::string>{
          "Packing: 2 files, 3.0 MiB",
          "Uploading: 10.0 MiB of 10.0 MiB (100%), 2.0 MiB/s, 0:00 left", ""}));
  EXPECT_EQ(sink_.text.back(), '\n');
}

// A shorter line drawn over a longer one leaves nothing of the longer one.
TEST_F(BuildProgressTest, ShorterLineBlanksTheRest) {
  const std::string longer =
      "Uploading: 1023.0 KiB of 1000.0 MiB (0%), 1023.0 KiB/s, 16:40 left";
  const std::string shorter =
      "Uploading: 1000.0 MiB of 1000.0 MiB (100%), 1.0 MiB/s, 0:00 left";
  ASSERT_LT(shorter.size(), longer.size());
  BuildProgress progress(err_, clock_, true);
  progress.StartUpload();
  clock_.Advance(seconds(1));
  progress.Uploading(1023 * 1024, 1000 * kMiB);
  EXPECT_EQ(sink_.Screen(), (std::vector<std::string>{longer}));
  clock_.Advance(seconds(999));
  progress.Uploading(1000 * kMiB, 1000 * kMiB);
  progress.EndUpload();
  EXPECT_EQ(sink_.Screen(), (std::vector<std::string>{shorter, ""}));
}

// However often the counts come, a redraw waits 100 ms of the clock after
// the one before; only a phase's final state is drawn at once.
TEST_F(BuildProgressTest, RedrawsAtMostTenTimesASecond) {
  BuildProgress progress(err_, clock_, true);
  const vorn::Clock::time_point start = clock_.Now();
  for (int i = 0; i < 2000; ++i) {
    progress.Packing({i, int64_t{i} * 1000});
    clock_.Advance(milliseconds(1));
  }
  progress.EndPacking();
  progress.StartUpload();
  for (int i = 1; i <= 3000; ++i) {
    progress.Uploading(i, 3000);
    clock_.Advance(milliseconds(1));
  }
  progress.EndUpload();

  const std::vector<vorn::Clock::time_point>& draws = sink_.redraws;
  // 20 redraws for each second of packing and 30 of the upload (the first
  // upload line comes at once, after packing's last), plus the final one of
  // each phase.
  EXPECT_EQ(draws.size(), 20u + 1 + 30 + 1);
  for (size_t i = 1; i < draws.size(); ++i) {
    SCOPED_TRACE(i);
    const bool phase_end = i == 20 || i == 21 || i + 1 == draws.size();
    if (!phase_end) {
      EXPECT_GE(draws[i] - draws[i - 1], milliseconds(100));
    }
  }
  EXPECT_EQ(draws.front(), start);
  EXPECT_EQ(
      sink_.Screen(),
      (std::vector<std::string>{
          "Packing: 1999 files, 1.9 MiB",
          "Uploading: 2.9 KiB of 2.9 KiB (100%), 1000 B/s, 0:00 left", ""}));
}

// A phase that fails leaves its line ended, so the error that follows
// starts on a line of its own.
TEST_F(BuildProgressTest, AnOpenLineIsEndedWhenTheDisplayGoes) {
  {
    BuildProgress progress(err_, clock_, true);
    progress.StartUpload();
    progress.Uploading(10, 100);
  }
  EXPECT_EQ(sink_.text.front(), '\r');
  EXPECT_EQ(sink_.text.back(), '\n');
  EXPECT_EQ(sink_.Screen(),
            (std::vector<std::string>{
                "Uploading: 10 B of 100 B (10%), -- /s, --:-- left", ""}));
}

TEST(ProgressFormatTest, BytesAndDurations) {
  struct BytesCase {
    int64_t n;
    const char* want;
  } bytes[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {kMiB - 1, "1.0 MiB"},  // not "1024.0 KiB"
      {200 * kMiB, "200.0 MiB"},
      {int64_t{5} << 30, "5.0 GiB"},
  };
  for (const BytesCase& c : bytes) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(FormatBytes(c.n), c.want);
  }
}

}  // namespace
}  // namespace vorn::commands
