// Small pieces of the operating-system interface that several modules share.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/error.h"

namespace vorn {

/// The C library's text for `errnum`, starting in lower case like the rest
/// of the tool's texts: "no space left on device".
inline std::string ErrnoText(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty()) {
    text[0] = AsciiLower(text[0]);
  }
  return text;
}

/// "open /p: no such file or directory": the operation, the path and
/// ErrnoText(errnum). Without a path: "getwd: ...".
inline Error OsError(std::string_view op, std::string_view path, int errnum) {
  const std::string text = ErrnoText(errnum);
  if (path.empty()) return Error::Msg(std::string(op) + ": " + text);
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

/// The most bytes ReadSmallFile reads: far more than any credential or
/// hosts file holds, far less than a mistake can cost.
inline constexpr size_t kMaxSmallFile = size_t{1} << 20;

/// The whole content of the small regular file at `path`, for files that
/// the tool reads whole at start-up (credentials, the hosts file), where a
/// FIFO, a device or a runaway file must fail at once instead of hanging
/// the run or filling the memory. The file is opened without blocking (a
/// FIFO without a writer would otherwise hang the open), then looked at
/// with fstat. Errors: "open <path>: ..." from the system; "read <path>: is
/// a directory"; "open <path>: not a regular file"; "read <path>: larger than 1
/// MiB" when it holds more than `limit` bytes, by its size or by what a read
/// finds; "read <path>:
/// ..." from the system. The file is closed on every way out.
inline Result<std::string> ReadSmallFile(const std::string& path,
                                         size_t limit = kMaxSmallFile) {
  UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return OsError("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return OsError("stat", path, errno);
  // As a plain read of a folder says.
  if (S_ISDIR(st.st_mode)) return OsError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    return Error::Msg("open " + path + ": not a regular file");
  }
  auto too_large = [&] {
    return Error::Msg("read " + path + ": larger than " +
                      (limit == kMaxSmallFile
                           ? std::string("1 MiB")
                           : std::to_string(limit) + " bytes"));
  };
  if (static_cast<unsigned long long>(st.st_size) > limit) return too_large();
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return OsError("read", path, errno);
    if (n == 0) return data;
    // The file may have grown since fstat.
    if (data.size() + static_cast<size_t>(n) > limit) return too_large();
    data.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace vorn
