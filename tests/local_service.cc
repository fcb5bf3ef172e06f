/*
 * Runs a service binary as a child process whose standard output comes back through a pipe, and
 * prepares a network namespace for it. The constructor forks, then collects lines until the ready
 * line, the end of output or the time limit; callers check ready() since nothing is thrown. Both
 * ways of stopping reap the child and set pid_ to -1, which makes a later stop, the destructor's
 * included, do nothing. UsePrivateLoopback has to run before the service starts, because only
 * later children inherit the namespace.
 */
#include "tests/local_service.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace vorn::harness {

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
    // Reached only when execv fails. _exit skips the exit handlers and buffered output copied from
    // the parent, which then sees the pipe end.
    _exit(127);
  }
  // While the parent held this end open, read would not report the end of output after the child
  // died.
  close(fds[1]);
  out_ = fds[0];
  if (pid_ < 0) return;
  // Safety limit only: a healthy start takes a fraction of a second.
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string line;
  while (std::chrono::steady_clock::now() < give_up) {
    pollfd p{out_, POLLIN, 0};
    // Waits in slices of a second so that a silent child cannot hold the loop past the limit.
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

bool LocalService::StopWithin(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return true;
  kill(pid_, SIGTERM);
  const auto give_up = std::chrono::steady_clock::now() + bound;
  int status = 0;
  pid_t ended = 0;
  // WNOHANG returns 0 while the child still runs, so the loop ends on its exit, an error or the
  // bound.
  while ((ended = waitpid(pid_, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool in_time = ended == pid_;
  if (!in_time) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  exit_status_ = in_time && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  pid_ = -1;
  return in_time;
}

std::string LocalService::Printed(const std::string& label) const {
  // The newline ties the label to the start of a line: with "\n  key:   abc\n", the label "key"
  // gives "abc".
  const std::string key = "\n  " + label + ":";
  const size_t at = printed_.find(key);
  if (at == std::string::npos) return std::string();
  const size_t start = printed_.find_first_not_of(' ', at + key.size());
  if (start == std::string::npos) return std::string();
  return printed_.substr(start, printed_.find('\n', start) - start);
}

namespace {

std::string Why(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

bool WriteProcFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel takes an id map in a single write, so a short write counts as failure.
  const bool ok =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

}  // namespace

std::string UsePrivateLoopback() {
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNET) != 0) return Why("unshare(CLONE_NEWNET)");
  } else {
    const std::string uid = std::to_string(geteuid());
    const std::string gid = std::to_string(getegid());
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return Why("unshare(CLONE_NEWUSER | CLONE_NEWNET)");
    }
    // Without the maps every file of the caller would look foreign.
    if (!WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map", uid + " " + uid + " 1") ||
        !WriteProcFile("/proc/self/gid_map", gid + " " + gid + " 1")) {
      return Why("mapping the user and group ids");
    }
  }
  // A new namespace starts with its loopback interface down.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Why("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // Reads the current flags first, so that setting the two new ones keeps the rest.
  bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  // The message is built before close, which could change errno.
  std::string why = up ? std::string() : Why("bringing up lo");
  close(fd);
  return why;
}

}  // namespace vorn::harness
