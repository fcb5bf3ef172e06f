// For unit tests: points HOME at a fresh temporary folder for the lifetime
// of the object, so that the credential store starts empty, and puts the
// old value back afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace vorn::testing {

class ScopedHome {
 public:
  ScopedHome() {
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "vornadm-home-XXXXXX")
            .string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed for " + tmpl);
    }
    path_ = tmpl;
    setenv("HOME", path_.c_str(), 1);
  }
  ~ScopedHome() {
    if (old_home_) {
      setenv("HOME", old_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::optional<std::string> old_home_;
  std::string path_;
};

}  // namespace vorn::testing
