#include "tests/local_service.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace harness {

LocalService::LocalService(const std::string& binary,
                           std::vector<std::string> args) {
  args.insert(args.begin(), binary);
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  out_ = fds[0];
  if (pid_ < 0) return;
  // Safety limit only: a healthy start takes a fraction of a second.
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string line;
  while (std::chrono::steady_clock::now() < give_up) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char c = 0;
    if (read(out_, &c, 1) != 1) break;  // ended before it was ready
    if (c != '\n') {
      line += c;
      continue;
    }
    printed_ += line + "\n";
    if (line == "vorn-local: ready") {
      ready_ = true;
      break;
    }
    line.clear();
  }
}

LocalService::~LocalService() {
  Stop();
  if (out_ >= 0) close(out_);
}

void LocalService::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  pid_ = -1;
}

std::string LocalService::Printed(const std::string& label) const {
  const std::string key = "\n  " + label + ":";
  const size_t at = printed_.find(key);
  if (at == std::string::npos) return std::string();
  const size_t start = printed_.find_first_not_of(' ', at + key.size());
  if (start == std::string::npos) return std::string();
  return printed_.substr(start, printed_.find('\n', start) - start);
}

}  // namespace harness
