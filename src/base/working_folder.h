// The folder a run's relative paths start from: the process's working
// folder, asked once by the entry point, in the product; a folder of the
// test's own in-process, so that runs never change the working folder of
// the process they share and may overlap.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace vorn {

class WorkingFolder {
 public:
  /// The process's working folder as getcwd names it now. When it has no
  /// name (it was removed, or a parent cannot be read), Path() is empty and
  /// Errno() says why. Only the entry point asks the process.
  static WorkingFolder OfProcess() {
    WorkingFolder folder;
    std::string cwd(4096, '\0');
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE) {
        folder.errno_ = errno;
        return folder;
      }
      cwd.resize(cwd.size() * 2);
    }
    cwd.resize(std::strlen(cwd.c_str()));
    folder.path_ = std::move(cwd);
    return folder;
  }

  /// The folder at the absolute path `path`, taken as it is.
  static WorkingFolder At(std::string path) {
    WorkingFolder folder;
    folder.path_ = std::move(path);
    return folder;
  }

  /// The folder's absolute path; empty when it has none.
  const std::string& Path() const { return path_; }
  /// Why Path() is empty (an errno value of getcwd); 0 when it is not.
  int Errno() const { return errno_; }

  /// Where `path` leads from this folder: `path` itself when it is
  /// absolute, or when the folder has no name (the kernel then resolves it
  /// against the folder the process is in, as it would have anyway);
  /// otherwise Path() + "/" + `path`, not cleaned.
  std::string Resolve(const std::string& path) const {
    if (path_.empty() || (!path.empty() && path[0] == '/')) return path;
    if (path.empty()) return path_;
    return path_ == "/" ? "/" + path : path_ + "/" + path;
  }

 private:
  WorkingFolder() = default;
  std::string path_;
  int errno_ = 0;
};

}  // namespace vorn
