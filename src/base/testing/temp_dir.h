// For tests: a fresh folder under the system's temporary folder ($TMPDIR,
// else /tmp), removed with everything in it when the object goes, even
// where a test took away its own permissions on the way. Entries are made
// with the methods below, relative to the folder.
//
// Not for the product: nothing outside the tests includes it. The methods
// that make entries report no errors; a test checks what it relies on.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vorn::testing {

class TempDir {
 public:
  /// Makes the folder, named `prefix`-XXXXXX; throws std::runtime_error
  /// when it cannot be made.
  explicit TempDir(const std::string& prefix = "vornadm-test") {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX"))
            .string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
    }
    path_ = tmpl;
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Tests make folders unreadable on purpose; give them back first.
    for (auto it = fs::recursive_directory_iterator(
             path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add,
                        ec);
      }
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// The folder's absolute path.
  const std::string& path() const { return path_; }
  /// path() + "/" + `relative`.
  std::string Path(const std::string& relative) const {
    return path_ + "/" + relative;
  }

  /// Writes `content` to `relative` (making its parent folders) with
  /// permissions `mode`.
  void WriteFile(const std::string& relative, const std::string& content,
                 int mode = 0644) const {
    MakeParent(relative);
    {
      std::ofstream f(Path(relative), std::ios::binary | std::ios::trunc);
      f << content;
    }
    ::chmod(Path(relative).c_str(), static_cast<mode_t>(mode));
  }
  /// The content of `relative`, or "" when it cannot be read.
  std::string ReadFile(const std::string& relative) const {
    std::ifstream f(Path(relative), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  /// Whether `relative` exists (a dangling link counts).
  bool Exists(const std::string& relative) const {
    std::error_code ec;
    return std::filesystem::exists(
        std::filesystem::symlink_status(Path(relative), ec));
  }
  /// Makes the folder `relative` and its parents.
  void MakeDir(const std::string& relative) const {
    std::error_code ec;
    std::filesystem::create_directories(Path(relative), ec);
  }
  /// A symbolic link at `relative` to `target` (taken as given).
  void Link(const std::string& relative, const std::string& target) const {
    MakeParent(relative);
    (void)::symlink(target.c_str(), Path(relative).c_str());
  }
  /// A FIFO at `relative`, mode 0640.
  void Fifo(const std::string& relative) const {
    MakeParent(relative);
    (void)::mkfifo(Path(relative).c_str(), 0640);
    (void)::chmod(Path(relative).c_str(), 0640);
  }
  /// A Unix socket at `relative` that nothing listens on: it cannot be
  /// opened, whoever runs the test.
  void Socket(const std::string& relative) const {
    MakeParent(relative);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s",
                  Path(relative).c_str());
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
  }

 private:
  void MakeParent(const std::string& relative) const {
    std::error_code ec;
    std::filesystem::create_directories(
        std::filesystem::path(Path(relative)).parent_path(), ec);
  }

  std::string path_;
};

}  // namespace vorn::testing
