#include "commands/prompt.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/fatal_signal.h"
#include "commands/output.h"

namespace vorn::commands {
namespace {

constexpr size_t kMaxPasswordLength = 4096;

// One byte of `in`: 1 read, 0 end of input, -1 error (errno tells which).
int ReadByte(std::istream& in, char* c) {
  const std::istream::int_type got = in.get();
  if (got != std::istream::traits_type::eof()) {
    *c = std::istream::traits_type::to_char_type(got);
    return 1;
  }
  return in.bad() ? -1 : 0;
}

vorn::Error ReadError() {
  return vorn::Error::Msg(std::string("read /dev/stdin: ") +
                          std::strerror(errno));
}

std::string StripLineEnd(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Puts the terminal back the way it was on every way out, a signal that
// ends the process (SIGINT, SIGTERM, SIGHUP) included.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    // Armed before echo goes off, so that no signal finds it off unguarded.
    restore_on_signal_.emplace(
        [](void* self) {
          const auto* echo = static_cast<const EchoOff*>(self);
          tcsetattr(echo->fd_, TCSANOW, &echo->saved_);
        },
        this);
    termios quiet = saved_;
    // No echo; the interrupt key arrives as a byte (and fails the read)
    // instead of killing the process with echo still off.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ISIG);
    quiet.c_lflag |= ICANON;
    quiet.c_iflag |= ICRNL;
    active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
    restore_on_signal_.reset();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  cc_t interrupt_key() const { return saved_.c_cc[VINTR]; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
  std::optional<vorn::FatalSignalHook> restore_on_signal_;
};

vorn::Result<std::string> ReadPasswordFromTerminal(const cli::RunContext& ctx) {
  EchoOff echo_off(STDIN_FILENO);
  std::string line;
  vorn::Error err;
  for (;;) {
    char c;
    int n = ReadByte(ctx.in, &c);
    if (n < 0) {
      err = ReadError();
      break;
    }
    if (n == 0) {
      err = vorn::Error::Msg("EOF");
      break;
    }
    if (c == '\n') break;
    if (static_cast<cc_t>(c) == echo_off.interrupt_key()) {
      err = vorn::Error::Msg("interrupted");
      break;
    }
    if (line.size() >= kMaxPasswordLength) {
      err = vorn::Error::Msg("password too long");
      break;
    }
    line.push_back(c);
  }
  // The typed line break was not echoed; give the user a new line.
  PromptOut(ctx) << '\n';
  PromptOut(ctx).flush();
  if (err) return err;
  return StripLineEnd(std::move(line));
}

}  // namespace

vorn::Result<std::string> ReadInputLine(std::istream& in) {
  std::string line;
  for (;;) {
    char c;
    int n = ReadByte(in, &c);
    if (n < 0) return ReadError();
    if (n == 0) return vorn::Result<std::string>(line, vorn::Error::Msg("EOF"));
    line.push_back(c);
    if (c == '\n') return line;
  }
}

vorn::Result<std::string> ReadPassword(const cli::RunContext& ctx) {
  if (ctx.in_is_terminal) return ReadPasswordFromTerminal(ctx);
  vorn::Result<std::string> r = ReadInputLine(ctx.in);
  if (r.err && r.value.empty()) return r.err;
  return StripLineEnd(std::move(r.value));
}

std::string TrimSpace(const std::string& s) {
  const char* kSpace = " \t\n\v\f\r";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string::npos) return "";
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

}  // namespace vorn::commands
