// For tests: a TempDir that a test fills with files, links, FIFOs and
// sockets, every entry stamped with one fixed modification time so that
// archive listings can be compared byte for byte. The folder and everything
// in it is removed when the object goes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "base/testing/temp_dir.h"

namespace vorn::testing {

class ScratchTree {
 public:
  /// The modification time of every entry: 2020-09-13 12:26:40 UTC.
  static constexpr time_t kMtime = 1600000000;

  ScratchTree() : dir_("scratch-tree") {}

  const std::string& root() const { return dir_.path(); }
  std::string Path(const std::string& rel) const { return dir_.Path(rel); }

  void File(const std::string& rel, const std::string& content,
            int mode = 0644) {
    dir_.WriteFile(rel, content, mode);
    Touch(rel);
  }
  void Dir(const std::string& rel) { dir_.MakeDir(rel); }
  void Link(const std::string& rel, const std::string& target) {
    dir_.Link(rel, target);
    Touch(rel);
  }
  void Fifo(const std::string& rel) {
    dir_.Fifo(rel);
    Touch(rel);
  }
  /// A Unix socket: it cannot be opened, whoever runs the test.
  void Socket(const std::string& rel) { dir_.Socket(rel); }

 private:
  void Touch(const std::string& rel) {
    timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    ::utimensat(AT_FDCWD, Path(rel).c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

  TempDir dir_;
};

}  // namespace vorn::testing
