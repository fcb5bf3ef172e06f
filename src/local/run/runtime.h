// The runtime of vorn-local's instances: what starts an instance of a
// version, what it prints, and how it is ended. Two kinds exist: a process
// of the host (source builds) and a container on a Docker Engine (pushed
// images). The supervisor only sees this interface, so that a cluster
// engine could stand behind it as a third kind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorn::local {

/// The resources an instance may use: its flavor's CPU count and memory.
struct InstanceLimits {
  uint64_t cpus = 0;          // 0: no limit
  uint64_t memory_bytes = 0;  // 0: no limit
};

/// Cuts a Start short from another thread: the supervisor fires it when the
/// instance is stopped while it still starts (an image pull, say). A
/// runtime that waits for something during Start looks at fired() or hangs
/// a callback on it with OnFire, and then ends Start with an error, leaving
/// nothing running. Thread safe.
class StartAbort {
 public:
  /// Fires once; later calls change nothing. Runs the callbacks on the
  /// calling thread.
  void Fire();
  bool fired() const;
  /// Runs `callback` when Fire is called (at once when it was), until the
  /// returned handle is dropped: a callback never runs after that.
  class Hook;
  [[nodiscard]] Hook OnFire(std::function<void()> callback);

  class Hook {
   public:
    Hook() = default;
    Hook(Hook&& other) noexcept;
    Hook& operator=(Hook&&) = delete;
    ~Hook();

   private:
    friend class StartAbort;
    Hook(StartAbort* owner, uint64_t id) : owner_(owner), id_(id) {}
    StartAbort* owner_ = nullptr;
    uint64_t id_ = 0;
  };

 private:
  mutable std::mutex mu_;  // guards what follows
  bool fired_ = false;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
  // Held while callbacks run, so that a Hook that goes away waits for its
  // callback to end.
  std::mutex running_;
};

/// Everything needed to start one instance.
struct InstanceLaunch {
  std::string app;
  int64_t version = 0;
  int64_t index = 0;  // from 1

  /// Process instances: the release folder (working folder) and the
  /// command line, argv[0] an absolute path.
  std::string release_dir;
  std::vector<std::string> argv;
  /// The instance's own folder, where each start makes its writable view
  /// of the release (instance_disk.h); empty: it works in the release.
  std::string disk_dir;

  /// Container instances: the image reference to pull and run
  /// ("host:port/vorn/app:tag"), and the registry's credential for the
  /// pull (user name and password; empty: none).
  std::string image;
  std::string registry_user;
  std::string registry_password;

  /// The app's variables. The runtime adds PORT (the loopback port the
  /// instance must listen on), VORN_APP, VORN_VERSION and VORN_INSTANCE,
  /// which win over variables of the same name.
  std::map<std::string, std::string> env;

  /// The loopback port to hand the instance as PORT; the caller picks a
  /// free one (FreeLoopbackPort).
  int port = 0;

  InstanceLimits limits;

  /// When set, Start should end early once it fires (see StartAbort). It
  /// outlives the call.
  StartAbort* abort = nullptr;
};

/// The names of the variables that every instance is started with beside
/// the app's own; they replace any the app set of the same names.
inline constexpr std::string_view kInstanceVariableNames[] = {
    "PORT", "VORN_APP", "VORN_VERSION", "VORN_INSTANCE"};

/// What an instance of `launch` is started with: the app's variables, and
/// over them those of kInstanceVariableNames with the launch's values.
std::map<std::string, std::string> LaunchEnvironment(
    const InstanceLaunch& launch);

/// Where what an instance prints goes: one call per line, without its line
/// break, `err` true for standard error. Called from a thread of the
/// runtime's, never after the instance's Wait has reported its end. A
/// line longer than 16 KiB is cut into pieces of that size.
using LineSink = std::function<void(bool err, std::string_view line)>;

/// One started instance. Destroying it kills what still runs (SIGKILL or
/// a forced container removal) and releases everything it holds.
class RunningInstance {
 public:
  virtual ~RunningInstance() = default;

  /// The exit status once the instance has ended (for a process killed by
  /// a signal: 128 + the signal number), nullopt while it still runs.
  /// Waits at most `timeout` (zero: only looks). After it has reported an
  /// end, every line the instance printed has reached the sink.
  virtual std::optional<int> Wait(std::chrono::milliseconds timeout) = 0;

  /// Asks the instance to end: SIGTERM to its process group, or the
  /// container's stop signal. Returns at once.
  virtual void Terminate() = 0;

  /// Ends it at once: SIGKILL to its process group, or a forced kill of the
  /// container. Returns at once; Wait reports the end.
  virtual void Kill() = 0;

  /// The process id of a process instance (its group id too); 0 for a
  /// container.
  virtual pid_t pid() const = 0;

  /// A short description for the run log: "pid 1234" or "container
  /// 0123456789ab", and what the runtime could not set up ("pid 1234, no
  /// limits: ...").
  virtual std::string Describe() const = 0;

  /// Once Wait has reported the end: why it ended in the words of what
  /// ended it, when the runtime knows more than the status says (a limit
  /// that killed it: "killed by the memory limit (512 MiB)"); empty
  /// otherwise, and the status is told.
  virtual std::string EndCause() const { return std::string(); }
};

class Runtime {
 public:
  virtual ~Runtime() = default;
  /// Starts an instance of `launch`, its output going to `sink`. The error
  /// says why nothing could start (no such interpreter, no engine, the
  /// image could not be pulled); nothing is left running then.
  virtual Result<std::unique_ptr<RunningInstance>> Start(
      const InstanceLaunch& launch, LineSink sink) = 0;
};

/// Waits on `cv` (with `lock` held on its mutex) until `status` holds a
/// value or `timeout` has passed (zero: only looks; a year or more: for
/// ever), and returns it: the Wait of both runtimes.
std::optional<int> WaitForStatus(std::unique_lock<std::mutex>& lock,
                                 std::condition_variable& cv,
                                 const std::optional<int>& status,
                                 std::chrono::milliseconds timeout);

/// `s` as a part of a name that a cgroup, a file or a container may safely
/// carry: at most 64 characters of [A-Za-z0-9._-], others turned into "-",
/// never empty and never starting with ".".
std::string NamePart(std::string_view s);

/// A loopback TCP port that nothing listens on right now (the kernel's
/// pick), or 0 when none could be had.
int FreeLoopbackPort();

/// Whether something listens on loopback TCP port `port` now: a connection
/// to it is accepted (and closed again at once).
bool AcceptsConnections(int port);

}  // namespace vorn::local
