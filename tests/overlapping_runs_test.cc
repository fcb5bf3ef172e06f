// Two runs of the tool in one process at the same time, each with its own
// time zone and working folder: what each shows and writes follows its
// own settings only, because a run's context carries them and nothing of
// the process is changed for a run.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "tests/harness.h"
#include "tests/in_process.h"

namespace {

using vorn::harness::Invocation;
using vorn::harness::RunResult;
using vorn::harness::TempDir;

std::string Read(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// 2026-12-31 20:00:00 UTC: still December in UTC, already January in
// Tokyo, so the month on a manual page tells which zone its run used.
std::chrono::system_clock::time_point NewYearsEveInUtc() {
  return std::chrono::system_clock::from_time_t(1798747200);
}

struct Side {
  const char* tz;
  const char* month;  // on the pages' .TH line
};

TEST(OverlappingRunsTest, EachRunKeepsItsZoneAndFolder) {
  const Side sides[] = {{"UTC0", "\"Dec 2026\""}, {"JST-9", "\"Jan 2027\""}};
  constexpr int kRounds = 10;
  TempDir folders[2];
  std::vector<std::string> failures[2];
  std::vector<std::thread> runs;
  for (int s = 0; s < 2; ++s) {
    runs.emplace_back([&, s] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string dir =
            folders[s].path() + "/round" + std::to_string(round);
        folders[s].WriteFile("round" + std::to_string(round) + "/.keep", "");
        Invocation invocation;
        invocation.args = {"gen", "-m"};
        invocation.env = {{"TZ", sides[s].tz}};
        invocation.cwd = dir;
        vorn::FakeClock clock(NewYearsEveInUtc());
        RunResult r = vorn::harness::RunInProcess(invocation, &clock);
        const std::string page = Read(dir + "/vornadm.3");
        if (r.exit_code != 0) failures[s].push_back("status: " + r.err);
        if (page.find(sides[s].month) == std::string::npos) {
          failures[s].push_back("round " + std::to_string(round) + ": no " +
                                sides[s].month + " in " +
                                page.substr(0, page.find('\n')));
        }
        const std::string other = sides[1 - s].month;
        if (page.find(other) != std::string::npos) {
          failures[s].push_back("round " + std::to_string(round) + ": " +
                                other);
        }
      }
    });
  }
  for (std::thread& t : runs) t.join();
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(sides[s].tz);
    EXPECT_TRUE(failures[s].empty()) << failures[s].front();
    // Nothing of one run landed in the other's folder.
    for (int round = 0; round < kRounds; ++round) {
      EXPECT_TRUE(
          folders[s].Exists("round" + std::to_string(round) + "/vornadm.3"));
    }
  }
}

}  // namespace
