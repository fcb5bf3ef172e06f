// Small pieces of the operating-system interface that several modules share.
#pragma once

#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn {

/// "open /p: no such file or directory": the operation, the path and the C
/// library's text for `errnum`, starting in lower case like the rest of the
/// tool's texts.
inline Error OsError(std::string_view op, std::string_view path, int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty()) {
    text[0] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return Error::Msg(std::string(op) + " " + std::string(path) + ": " + text);
}

/// Owns a file descriptor and closes it on destruction.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { Close(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  /// Closes the descriptor now; returns close's result (0 when none).
  int Close() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace vorn
