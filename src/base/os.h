// Small pieces of the operating-system interface that several modules share.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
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

/// Reads the file at `path` from its start to its end, handing each piece
/// to `piece(const char* data, size_t size)` as it arrives, so that no more
/// than one piece is held. The errors are "open <path>: ..." and
/// "read <path>: ..."; the file is closed on every way out.
template <class Piece>
Error ReadFilePieces(const std::string& path, Piece&& piece) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return OsError("open", path, errno);
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return OsError("read", path, errno);
    if (n == 0) return Error();
    piece(static_cast<const char*>(buf), static_cast<size_t>(n));
  }
}

/// The whole content of the file at `path`; errors as ReadFilePieces.
inline Result<std::string> ReadWholeFile(const std::string& path) {
  std::string data;
  Error err = ReadFilePieces(
      path, [&data](const char* p, size_t n) { data.append(p, n); });
  if (err) return err;
  return data;
}

}  // namespace vorn
