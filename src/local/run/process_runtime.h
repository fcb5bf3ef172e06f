// Instances as processes of the host: the runtime of source builds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "local/run/runtime.h"

namespace vorn::local {

/// The limits modes LimitsMode reports.
inline constexpr char kLimitsCgroup2[] = "cgroup v2";
inline constexpr char kLimitsRlimit[] = "rlimit";

struct ProcessRuntimeOptions {
  /// When vorn-local runs as root: the unprivileged account instances run
  /// as (default "nobody"); resolved with getpwnam_r at construction;
  /// ignored when not root. Instances never run as root.
  std::string user = "nobody";

  /// How limits are applied: kLimitsCgroup2, kLimitsRlimit, or empty for
  /// what the machine allows (LimitsMode()). Tests name a mode to check
  /// one that is not the machine's own.
  std::string limits_mode;
};

/// Starts each instance as a process of its own group, with exactly the
/// environment of its launch, no descriptor of vorn-local's but its standard
/// output and error (each a pipe read by a thread of the instance), and,
/// when vorn-local is root, as the options' user.
///
/// Limits: in cgroup v2 mode each instance runs in a leaf group of its own
/// (memory.max, cpu.max) inside a group of this vorn-local, which is made at
/// the first start next to the group vorn-local itself runs in, and removed
/// with the runtime. In rlimit mode the memory limit is RLIMIT_AS and the
/// CPU count is not enforced.
///
/// Start may be called from several threads at once. A RunningInstance may
/// outlive the runtime that started it.
class ProcessRuntime : public Runtime {
 public:
  explicit ProcessRuntime(ProcessRuntimeOptions o);
  ~ProcessRuntime() override;
  ProcessRuntime(const ProcessRuntime&) = delete;
  ProcessRuntime& operator=(const ProcessRuntime&) = delete;

  /// Errors start with "cannot start <argv[0]>: " and say what failed: a
  /// command line that is empty or not absolute, a variable that cannot be
  /// passed, the user that could not be resolved, the limits that could not
  /// be set up, or a step of the child before its program ran ("chdir
  /// /srv/rel: No such file or directory"; a program that could not be run
  /// shows only the system's reason). Nothing runs after an error.
  Result<std::unique_ptr<RunningInstance>> Start(const InstanceLaunch& launch,
                                                 LineSink sink) override;

  /// The limits mode in use (kLimitsCgroup2 or kLimitsRlimit).
  const std::string& limits_mode() const { return mode_; }

 private:
  // The leaf group of a new instance, made and configured; its path.
  Result<std::string> MakeLeaf(const InstanceLaunch& launch);

  ProcessRuntimeOptions options_;
  std::string mode_;
  // The account instances run as; drop_ false when vorn-local is not root.
  bool drop_ = false;
  // Whether instances see their release at the fixed mount point.
  bool mount_point_ = false;
  // Whether instances' disks are overlays (instance_disk.h), looked at once
  // at the first start that has a disk folder.
  std::once_flag overlay_checked_;
  bool overlay_works_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  Error user_err_;

  std::mutex mu_;        // guards what follows
  std::string group_;    // this vorn-local's cgroup, once made
  uint64_t leaves_ = 0;  // leaf groups made, for unique names
};

/// What the machine allows for limits, decided once per process:
/// kLimitsCgroup2 when /sys/fs/cgroup is a cgroup2 file system (statfs
/// f_type CGROUP2_SUPER_MAGIC) on which this process may make the group of
/// its instances with the memory and cpu controllers: the parent of its own
/// group hands both to its children and is writable (or its own group is
/// the root and has them enabled already). Else kLimitsRlimit.
std::string LimitsMode();

}  // namespace vorn::local
