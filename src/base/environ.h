// The environment variables a run reads (HOME, TMPDIR, DOCKER_HOST, ...):
// the process's own in the product, a fixed table in tests, so that a
// command run in-process sees only what its test gives it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn {

class Environ {
 public:
  /// The process's environment, read at each look-up.
  static Environ Process() { return Environ(); }
  /// Exactly the variables of `vars`; nothing of the process shows through.
  static Environ Of(std::map<std::string, std::string> vars) {
    Environ e;
    e.vars_ = std::move(vars);
    return e;
  }

  /// The value of `name`, or nullopt when it is not set.
  std::optional<std::string> Get(const std::string& name) const {
    if (vars_) {
      auto it = vars_->find(name);
      if (it == vars_->end()) return std::nullopt;
      return it->second;
    }
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }

  /// Every variable as "NAME=value": what a program the run starts gets as
  /// its environment. The process's in its own order, a table's by name.
  std::vector<std::string> Entries() const {
    std::vector<std::string> entries;
    if (vars_) {
      for (const auto& [name, value] : *vars_) {
        entries.push_back(name + "=" + value);
      }
      return entries;
    }
    for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) {
      entries.emplace_back(*e);
    }
    return entries;
  }

  /// The value of `name`, or "" when it is not set.
  std::string GetOrEmpty(const std::string& name) const {
    return Get(name).value_or(std::string());
  }

 private:
  Environ() = default;
  std::optional<std::map<std::string, std::string>> vars_;
};

}  // namespace vorn
