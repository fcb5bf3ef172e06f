// Last words before a signal ends the process: undoing what must not
// outlive it (a temporary copy of the user's files, a terminal left without
// echo) when a signal arrives whose default action ends the process, and
// then ending exactly as that signal would have ended it, so that the caller
// sees the usual status.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstddef>

namespace vorn {

/// The signals whose default action ends the process and that a user or a
/// supervisor sends to stop a run: every one of them gets the same clean-up.
/// SIGPIPE is not among them: a writer ignores it and reports its write
/// error instead.
inline constexpr int kEndingSignals[] = {SIGINT,  SIGTERM, SIGHUP, SIGQUIT,
                                         SIGUSR1, SIGUSR2, SIGALRM};

/// While it lives, each of kEndingSignals first runs `action(arg)` and
/// then ends the process as the signal would have without the hook: the
/// disposition from before the hook is put back and the signal raised
/// again, so a parent sees "killed by SIGTERM", not an exit status. A
/// signal that was ignored when the hook was made stays ignored.
///
/// `action` runs inside a signal handler: it may only make
/// async-signal-safe calls (unlink, tcsetattr, write), and `arg` must
/// outlive the hook. Hooks nest: the inner one's action runs first, then
/// the outer one's. A hook is made and destroyed by one thread, innermost
/// first.
class FatalSignalHook {
 public:
  using Action = void (*)(void* arg);

  FatalSignalHook(Action action, void* arg)
      : action_(action), arg_(arg), outer_(current_.load()) {
    struct sigaction handler {};
    handler.sa_handler = &FatalSignalHook::Handle;
    // One handler at a time: a second signal waits until the first has
    // done its work and ended the process.
    sigemptyset(&handler.sa_mask);
    for (int sig : kSignals) sigaddset(&handler.sa_mask, sig);
    current_.store(this);
    for (size_t i = 0; i < kCount; ++i) {
      struct sigaction old {};
      if (sigaction(kSignals[i], nullptr, &old) != 0) continue;
      if (old.sa_handler == SIG_IGN) continue;
      installed_[i] = sigaction(kSignals[i], &handler, &old_[i]) == 0;
    }
  }
  ~FatalSignalHook() {
    for (size_t i = 0; i < kCount; ++i) {
      if (installed_[i]) sigaction(kSignals[i], &old_[i], nullptr);
    }
    current_.store(outer_);
  }
  FatalSignalHook(const FatalSignalHook&) = delete;
  FatalSignalHook& operator=(const FatalSignalHook&) = delete;

 private:
  static constexpr auto& kSignals = kEndingSignals;
  static constexpr size_t kCount = sizeof kSignals / sizeof kSignals[0];

  static void Handle(int sig) {
    FatalSignalHook* hook = current_.load();
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    const struct sigaction* next = &fallback;
    if (hook != nullptr) {
      hook->action_(hook->arg_);
      for (size_t i = 0; i < kCount; ++i) {
        if (kSignals[i] == sig && hook->installed_[i]) next = &hook->old_[i];
      }
      current_.store(hook->outer_);
    }
    sigaction(sig, next, nullptr);
    // Blocked while this handler runs; delivered with the disposition just
    // put back as soon as it returns.
    raise(sig);
  }

  static inline std::atomic<FatalSignalHook*> current_{nullptr};

  Action action_;
  void* arg_;
  FatalSignalHook* outer_;
  struct sigaction old_[kCount] = {};
  bool installed_[kCount] = {};
};

/// While it lives, SIGPIPE is ignored: a write to a pipe or socket that no
/// one reads any more fails with EPIPE, which the writer reports, instead
/// of ending the process before its clean-up. The disposition from before
/// comes back afterwards. Dispositions belong to the process: made and
/// destroyed by one thread, innermost first.
class IgnoredSigpipe {
 public:
  IgnoredSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    installed_ = sigaction(SIGPIPE, &ignore, &old_) == 0;
  }
  ~IgnoredSigpipe() {
    if (installed_) sigaction(SIGPIPE, &old_, nullptr);
  }
  IgnoredSigpipe(const IgnoredSigpipe&) = delete;
  IgnoredSigpipe& operator=(const IgnoredSigpipe&) = delete;

 private:
  struct sigaction old_ {};
  bool installed_ = false;
};

}  // namespace vorn
