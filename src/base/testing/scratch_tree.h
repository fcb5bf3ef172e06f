// For unit tests: a scratch folder under /tmp that a test fills with files,
// links, FIFOs and sockets, every entry stamped with one fixed modification
// time so that archive listings can be compared byte for byte. The folder
// and everything in it is removed when the object goes.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

namespace vorn::testing {

class ScratchTree {
 public:
  /// The modification time of every entry: 2020-09-13 12:26:40 UTC.
  static constexpr time_t kMtime = 1600000000;

  ScratchTree() {
    char tmpl[] = "/tmp/build_test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  ~ScratchTree() { std::filesystem::remove_all(root_); }
  ScratchTree(const ScratchTree&) = delete;
  ScratchTree& operator=(const ScratchTree&) = delete;

  const std::string& root() const { return root_; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

  void File(const std::string& rel, const std::string& content,
            int mode = 0644) {
    std::filesystem::create_directories(
        std::filesystem::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary) << content;
    ::chmod(Path(rel).c_str(), mode);
    Touch(rel);
  }
  void Dir(const std::string& rel) {
    std::filesystem::create_directories(Path(rel));
  }
  void Link(const std::string& rel, const std::string& target) {
    std::filesystem::create_directories(
        std::filesystem::path(Path(rel)).parent_path());
    ::symlink(target.c_str(), Path(rel).c_str());
    Touch(rel);
  }
  void Fifo(const std::string& rel) {
    ::mkfifo(Path(rel).c_str(), 0640);
    ::chmod(Path(rel).c_str(), 0640);
    Touch(rel);
  }
  /// A Unix socket: it cannot be opened, whoever runs the test.
  void Socket(const std::string& rel) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", Path(rel).c_str());
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
  }

 private:
  void Touch(const std::string& rel) {
    timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    ::utimensat(AT_FDCWD, Path(rel).c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  std::string root_;
};

}  // namespace vorn::testing
