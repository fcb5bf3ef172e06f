// What the fuzzers of files read from disk share: a private folder, and the
// kinds of thing a user (or another program) may leave at a file's name,
// special files among them, each made from one byte of the input.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/os.h"
#include "fuzz/fuzz_input.h"

namespace vorn::fuzz {

/// A folder under TMPDIR (or /tmp) for the run, removed at exit.
inline const std::string& ScratchDir(const char* name) {
  static std::string dir = [name] {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" +
        name + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      perror("mkdtemp");
      abort();
    }
    return pattern;
  }();
  static const bool removed_at_exit = [] {
    atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    });
    return true;
  }();
  (void)removed_at_exit;
  return dir;
}

/// What stands at the file's name.
enum class DiskKind {
  kRegular,     // a file with the content
  kOversized,   // the content, repeated past kMaxSmallFile
  kFifo,        // a FIFO nobody writes to
  kLinkToFile,  // a link to a regular file with the content
  kDevZero,     // a link to /dev/zero
  kDevUrandom,  // a link to /dev/urandom
  kDevNull,     // a link to /dev/null
  kDirectory,   // an empty folder
  kDangling,    // a link to nothing
  kLinkLoop,    // a link to itself
  kCount,
};

/// Whether the tool must refuse what stands at the name for what it is,
/// before reading any content.
inline bool IsSpecial(DiskKind kind) {
  return kind != DiskKind::kRegular && kind != DiskKind::kLinkToFile &&
         kind != DiskKind::kOversized;
}

/// Puts a thing of `kind` at `path` (replacing whatever was there), with
/// `content` where the kind holds one; `aside` is a free name in the same
/// folder for a link's target.
inline void MakeDiskFile(DiskKind kind, const std::string& path,
                         const std::string& aside, std::string_view content) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
  std::filesystem::remove_all(aside, ignored);
  // The content, repeated until it is longer than `at_least` bytes (the
  // content once when `at_least` is 0), in one write.
  auto write_file = [&](const std::string& to, size_t at_least) {
    const std::string_view piece =
        content.empty() ? std::string_view(" ") : content;
    std::string bytes(piece);
    while (bytes.size() <= at_least) bytes += bytes;
    int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Require(fd >= 0, "the file is created");
    Require(write(fd, bytes.data(), bytes.size()) ==
                static_cast<ssize_t>(bytes.size()),
            "the file is written");
    close(fd);
  };
  switch (kind) {
    case DiskKind::kRegular: {
      int fd =
          open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      Require(fd >= 0, "the file is created");
      Require(write(fd, content.data(), content.size()) ==
                  static_cast<ssize_t>(content.size()),
              "the file is written");
      close(fd);
      return;
    }
    case DiskKind::kOversized:
      write_file(path, kMaxSmallFile);
      return;
    case DiskKind::kFifo:
      Require(mkfifo(path.c_str(), 0600) == 0, "the FIFO is made");
      return;
    case DiskKind::kLinkToFile:
      write_file(aside, 0);
      Require(symlink(aside.c_str(), path.c_str()) == 0, "the link is made");
      return;
    case DiskKind::kDevZero:
      Require(symlink("/dev/zero", path.c_str()) == 0, "the link is made");
      return;
    case DiskKind::kDevUrandom:
      Require(symlink("/dev/urandom", path.c_str()) == 0, "the link is made");
      return;
    case DiskKind::kDevNull:
      Require(symlink("/dev/null", path.c_str()) == 0, "the link is made");
      return;
    case DiskKind::kDirectory:
      Require(mkdir(path.c_str(), 0700) == 0, "the folder is made");
      return;
    case DiskKind::kDangling:
      Require(symlink(aside.c_str(), path.c_str()) == 0, "the link is made");
      return;
    case DiskKind::kLinkLoop:
      Require(symlink(path.c_str(), path.c_str()) == 0, "the link is made");
      return;
    case DiskKind::kCount:
      break;
  }
  abort();
}

/// The kind named by one byte of the input.
inline DiskKind KindOf(uint8_t byte) {
  return static_cast<DiskKind>(byte % static_cast<uint8_t>(DiskKind::kCount));
}

}  // namespace vorn::fuzz
