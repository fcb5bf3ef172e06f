// Undoing something on every way out of a scope.
#pragma once

#include <functional>
#include <utility>

namespace vorn {

/// Runs its action once when it goes out of scope, however the scope is
/// left, unless Dismiss() was called first. The action must not throw.
class ScopeGuard {
 public:
  explicit ScopeGuard(std::function<void()> action)
      : action_(std::move(action)) {}
  ~ScopeGuard() {
    if (action_) action_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  /// The action will not run.
  void Dismiss() { action_ = nullptr; }

 private:
  std::function<void()> action_;
};

}  // namespace vorn
