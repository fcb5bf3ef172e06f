/*
 * Starts a program as a child process, feeds its standard input and collects its output until both
 * output ends close or the deadline passes. Run and RunArgs lead to RunStarted, which builds the
 * environment and argument arrays, opens pipes or a pseudo-terminal, forks, and then serves the
 * descriptors from one poll loop. Input and output have to be served together, because a child
 * blocked on a full output pipe would stop reading its input. The child is reaped last, and its
 * wait status fills the result.
 */
#include "tests/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace vorn::harness {
namespace fs = std::filesystem;

std::string BinaryPath() {
  const char* bin = std::getenv("VORNADM_BIN");
  return bin != nullptr ? bin : "vornadm";
}

namespace {

void SetNonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

std::map<std::string, std::string> BaseEnvironment(const std::string& home) {
  return {
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", home},
      {"LANG", "C"},
      {"TZ", "UTC"},
  };
}

RunResult Run(const Invocation& invocation) {
  return RunStarted(invocation, nullptr);
}

RunResult RunStarted(const Invocation& invocation,
                     const std::function<void(int pid)>& started) {
  // Declared at function scope so that a folder made here outlives the child: it is removed on
  // return, after waitpid.
  std::unique_ptr<TempDir> own_home;
  std::string home = invocation.home;
  if (home.empty()) {
    own_home = std::make_unique<TempDir>();
    home = own_home->path();
  }
  std::map<std::string, std::string> env = BaseEnvironment(home);
  if (const char* asan = std::getenv("ASAN_OPTIONS"))
    env["ASAN_OPTIONS"] = asan;
  if (const char* ubsan = std::getenv("UBSAN_OPTIONS"))
    env["UBSAN_OPTIONS"] = ubsan;
  // Applied last, so a caller's value wins over the base environment and the sanitizer options
  // passed through above.
  for (const auto& [k, v] : invocation.env) env[k] = v;

  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken once env_strings is complete, since a push_back that reallocates would
  // leave earlier ones dangling. The same order holds for argv below.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  const std::string binary =
      invocation.binary.empty() ? BinaryPath() : invocation.binary;
  std::vector<std::string> argv_strings = {binary};
  argv_strings.insert(argv_strings.end(), invocation.args.begin(),
                      invocation.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe ends out of the program, while the dup2 copies on 0, 1 and 2 lose
  // the flag and stay open. A child that inherited in_pipe[1] would never see the end of its own
  // input.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  }
  const std::string cwd = invocation.cwd.empty() ? home : invocation.cwd;
  int terminal = -1, terminal_end = -1;  // the master, the child's end
  if (invocation.terminal_fd == 1 || invocation.terminal_fd == 2) {
    struct termios raw;
    cfmakeraw(&raw);
    if (openpty(&terminal, &terminal_end, nullptr, &raw, nullptr) != 0) {
      throw std::runtime_error("openpty: " + std::string(std::strerror(errno)));
    }
    fcntl(terminal, F_SETFD, FD_CLOEXEC);
    fcntl(terminal_end, F_SETFD, FD_CLOEXEC);
  }

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(invocation.stdin_fd >= 0 ? invocation.stdin_fd : in_pipe[0], 0);
    if (invocation.stdout_closed) {
      close(1);
    } else if (!invocation.stdout_file.empty()) {
      int out = open(invocation.stdout_file.c_str(), O_WRONLY | O_CLOEXEC);
      // _exit skips the exit handlers and stdio buffers copied from the test process. Status 126
      // means that the setup failed, 127 below that execve did.
      if (out < 0 || dup2(out, 1) < 0) _exit(126);
    } else {
      dup2(invocation.terminal_fd == 1 ? terminal_end : out_pipe[1], 1);
    }
    dup2(invocation.terminal_fd == 2 ? terminal_end : err_pipe[1], 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    // As a shell starts it: this process ignores SIGPIPE, the program must
    // not inherit that.
    signal(SIGPIPE, SIG_DFL);
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent has to drop its copies of the child's ends, or read would not report the end of
  // output after the child exits.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (terminal >= 0) {
    // The terminal takes the place of that descriptor's pipe.
    close(terminal_end);
    int& replaced = invocation.terminal_fd == 1 ? out_pipe[0] : err_pipe[0];
    close(replaced);
    replaced = terminal;
  }
  if (invocation.stdout_unread) {
    close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  if (started) started(pid);
  SetNonBlocking(in_pipe[1]);
  SetNonBlocking(out_pipe[0]);
  SetNonBlocking(err_pipe[0]);

  RunResult result;
  size_t written = 0;
  int in_fd = in_pipe[1];
  if (invocation.stdin_text.empty() || invocation.stdin_fd >= 0) {
    close(in_fd);
    in_fd = -1;
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  const auto deadline = std::chrono::steady_clock::now() + invocation.timeout;
  // Writing to a child that no longer reads then fails with EPIPE, which the loop handles by
  // closing in_fd, instead of ending the test process.
  signal(SIGPIPE, SIG_IGN);

  while (out_fd >= 0 || err_fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR)
      break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == in_fd) {
        ssize_t w = write(fd, invocation.stdin_text.data() + written,
                          invocation.stdin_text.size() - written);
        // A write may take part of the text: if 65536 of 100000 bytes go in, the next round starts
        // at offset 65536 with 34464 left.
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == invocation.stdin_text.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        (fd == out_fd ? result.out : result.err)
            .append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        // A terminal's master reads EIO once the child has closed its end.
        close(fd);
        (fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);

  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by SIGKILL keeps exit_code at -1 and gets term_signal 9.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  return result;
}

RunResult RunArgs(std::vector<std::string> args) {
  Invocation invocation;
  invocation.args = std::move(args);
  return Run(invocation);
}

std::string CommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
  return line;
}

bool HasDateTimePrefix(const std::string& line) {
  // Checks digits and separators, not ranges: "9999/99/99 99:99:99 " matches too. The closing
  // blank is required.
  static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return std::regex_search(line, kPrefix);
}

}  // namespace vorn::harness
