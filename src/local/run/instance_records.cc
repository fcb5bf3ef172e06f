/*
 * Keeps one file per process, named by its pid and holding its start time, so that a later run can
 * recognise and kill what an earlier one left. Add and Drop follow a process's life, while
 * EndLeftovers goes through whatever files remain, and must run before new instances are recorded,
 * since it would kill those too.
 */
#include "local/run/instance_records.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "local/state/text.h"

namespace vorn::local {

std::optional<uint64_t> ProcessStartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  // The command name (field 2) is in parentheses and may hold blanks and
  // parentheses itself: the fields after it start after the last ")".
  const size_t close = text.rfind(')');
  // For a process that is gone the file does not open, `text` is empty and the search ends here.
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // Fields 3 to 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  int64_t ticks = 0;
  if (!ParseInt(field, &ticks) || ticks < 0) return std::nullopt;
  return static_cast<uint64_t>(ticks);
}

InstanceRecords::InstanceRecords(std::string dir) : dir_(std::move(dir)) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
}

std::string InstanceRecords::PathOf(pid_t pid) const {
  return dir_ + "/" + std::to_string(pid);
}

void InstanceRecords::Add(pid_t pid) {
  const std::optional<uint64_t> start = ProcessStartTime(pid);
  // A process without a readable start time gets no record, as its pid alone could not be checked
  // later.
  if (pid <= 0 || !start) return;
  std::ofstream(PathOf(pid), std::ios::trunc) << *start << "\n";
}

void InstanceRecords::Drop(pid_t pid) {
  if (pid <= 0) return;
  std::error_code ec;
  std::filesystem::remove(PathOf(pid), ec);
}

std::vector<pid_t> InstanceRecords::EndLeftovers() {
  std::vector<pid_t> ended;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    int64_t pid = 0;
    const std::string name = entry.path().filename().string();
    std::ifstream in(entry.path());
    std::string recorded;
    in >> recorded;
    int64_t start = 0;
    // A pid of 1 or less must not reach kill: negated, 1 would signal every process it may, and 0
    // the caller's own group.
    if (ParseInt(name, &pid) && pid > 1 && ParseInt(recorded, &start)) {
      const std::optional<uint64_t> now =
          ProcessStartTime(static_cast<pid_t>(pid));
      // A record of pid 4321 with start 5000 does not match a process 4321 started at 90000: that
      // one is spared and only the record goes.
      if (now && *now == static_cast<uint64_t>(start)) {
        ::kill(-static_cast<pid_t>(pid), SIGKILL);
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        ended.push_back(static_cast<pid_t>(pid));
      }
    }
    std::error_code gone;
    std::filesystem::remove(entry.path(), gone);
  }
  // Their reaper is not this process: they are gone once /proc no longer
  // shows them as running (a zombie holds no port and runs nothing).
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (pid_t pid : ended) {
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(in)),
                       std::istreambuf_iterator<char>());
      // The state letter comes two characters after the parenthesis, as in "(python) Z".
      const size_t close = text.rfind(')');
      if (close == std::string::npos || close + 2 >= text.size() ||
          text[close + 2] == 'Z') {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return ended;
}

}  // namespace vorn::local
