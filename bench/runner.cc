// Times whole commands: runs each of several command lines in interleaved
// rounds (so that machine noise hits all of them alike) and prints, per
// command, the median wall time in milliseconds and the peak resident memory
// in KiB over all rounds.
//
//   runner ROUNDS NAME CMD ARGS... :: NAME CMD ARGS... [:: ...]
//
// Output: one line "NAME median_ms peak_kib" per command. Standard output and
// error of the commands are discarded; a command that fails stops the run.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Command {
  std::string name;
  std::vector<std::string> argv;
  std::vector<double> ms;
  long peak_kib = 0;
};

bool RunOnce(Command& c) {
  std::vector<char*> argv;
  for (auto& a : c.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  auto end = std::chrono::steady_clock::now();
  c.ms.push_back(
      std::chrono::duration<double, std::milli>(end - start).count());
  c.peak_kib = std::max(c.peak_kib, usage.ru_maxrss);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", c.name.c_str(), status);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: runner ROUNDS NAME CMD... [:: NAME CMD...]\n");
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  std::vector<Command> commands;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "::") continue;
    Command c;
    c.name = argv[i++];
    for (; i < argc && std::string(argv[i]) != "::"; ++i)
      c.argv.push_back(argv[i]);
    commands.push_back(std::move(c));
  }
  for (auto& c : commands) {  // one warm-up run each
    if (!RunOnce(c)) return 1;
    c.ms.clear();
  }
  for (int r = 0; r < rounds; ++r) {
    for (auto& c : commands) {
      if (!RunOnce(c)) return 1;
    }
  }
  for (auto& c : commands) {
    std::sort(c.ms.begin(), c.ms.end());
    double median = c.ms[c.ms.size() / 2];
    if (c.ms.size() % 2 == 0) median = (median + c.ms[c.ms.size() / 2 - 1]) / 2;
    std::printf("%s %.3f %ld\n", c.name.c_str(), median, c.peak_kib);
  }
  return 0;
}
