// For tests: sets and unsets variables of the process environment for the
// lifetime of the object, and puts every variable it touched back as it was
// (set to its old value, or unset) when it goes.
//
// The environment is the process's own: a test that uses this must not run
// beside threads that read it. Variables a run of the tool needs belong in
// the run's own environment (vorn::Environ) instead; this is for the code
// that still reads the process's.
#pragma once

#include <stdlib.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn::testing {

class ScopedEnv {
 public:
  using Setting = std::pair<std::string, std::optional<std::string>>;

  ScopedEnv() = default;
  /// Applies each setting in order: a value sets the variable,
  /// std::nullopt unsets it.
  explicit ScopedEnv(std::initializer_list<Setting> settings) {
    for (const Setting& s : settings) {
      if (s.second) {
        Set(s.first, *s.second);
      } else {
        Unset(s.first);
      }
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value) {
    Save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    ::unsetenv(name.c_str());
  }

 private:
  // Keeps the value a variable had before its first change here.
  void Save(const std::string& name) {
    for (const auto& [saved, value] : saved_) {
      if (saved == name) return;
    }
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(
        name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vorn::testing
