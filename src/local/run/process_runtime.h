// Instances as processes of the host: the runtime of source builds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "local/run/cgroups.h"
#include "local/run/runtime.h"

namespace vorn::local {

struct ProcessRuntimeOptions {
  /// When vorn-local runs as root: the host id (uid and gid, see
  /// state/host_ids.h) of an app's instances, by app name; main hands the
  /// store's (Store::HostId). An app without one (an error, or 0) does not
  /// start. Ignored when not root: instances then run as vorn-local's user.
  std::function<Result<uint32_t>(const std::string& app)> host_id_of;

  /// The folder of this vorn-local's cgroups in each controller (see
  /// cgroups.h); empty: "vorn-local-<pid>".
  std::string cgroup_scope;

  /// Where the groups are made; null: MachineCgroupHome(). Tests hand one
  /// of kLimitsNone to see what a machine without cgroups does.
  const CgroupHome* cgroups = nullptr;
};

/// Starts each instance as a process of its own group, with exactly the
/// environment of its launch (and HOME, USER and LOGNAME), no descriptor of
/// vorn-local's but its standard output and error (each a pipe read by a
/// thread of the instance).
///
/// As root, each app is a user of its own (its host id as uid and gid, no
/// supplementary groups, no new privileges), and each instance has a mount
/// namespace of its own: its release read-only at ReleaseMountPoint(app),
/// HOME a private writable folder, /proc mounted with hidepid=invisible (it
/// sees only its own user's processes), and /etc/passwd and /etc/group copies
/// of the host's with the app's user added. Not root, it runs as vorn-local's
/// user where its release is, with no isolation.
///
/// Limits: each instance runs in cgroups of its own (cgroups.h) holding
/// its memory, CPU time and process count; when it ends, every process in
/// them is ended too, wherever it went. As root, an instance whose user,
/// namespace, mounts or cgroups cannot be set up does not start: the error
/// names the step. Not root and without cgroups it runs unlimited, and its
/// Describe() says so. Not root, vorn-local is a child subreaper: what an
/// instance daemonises comes back to it, and when the instance ends, such
/// orphans whose environment still names it (VORN_APP, VORN_INSTANCE) are
/// killed and every orphan that ended is reaped.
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
  /// passed, the app's user that could not be had, the cgroups that could
  /// not be set up, or a step of the child before its program ran ("chdir
  /// /srv/rel: No such file or directory", "mount /proc with
  /// hidepid=invisible: ..."; a program that could not be run shows only
  /// the system's reason). Nothing runs after an error.
  Result<std::unique_ptr<RunningInstance>> Start(const InstanceLaunch& launch,
                                                 LineSink sink) override;

  /// The limits mode in use (kLimitsCgroup2, kLimitsCgroup1 or
  /// kLimitsNone).
  const std::string& limits_mode() const { return home_.mode; }
  /// Ends every process in the instance groups that stand in this
  /// runtime's scope (a vorn-local that was killed left them, with whatever
  /// its instances started, in a session of their own or not) and removes
  /// the groups. Call before any start; gives how many groups there were.
  int EndLeftoverGroups();

  /// The folders of this runtime's cgroups, one per controller.
  std::vector<std::string> scope_folders() const {
    return ScopeFolders(home_, scope_);
  }

 private:
  const ProcessRuntimeOptions options_;
  const CgroupHome home_;
  const std::string scope_;
  const bool root_;
  // Why instances cannot be isolated here (as root); empty when they can.
  std::string setup_err_;

  // Whether instances' disks are overlays (instance_disk.h), looked at once
  // at the first start that has a disk folder.
  std::once_flag overlay_checked_;
  bool overlay_works_ = false;

  std::mutex mu_;        // guards what follows
  uint64_t groups_ = 0;  // instance groups made, for unique names
};

/// Where an instance of `app` sees its release when vorn-local is root:
/// "/run/vorn-local/<app>/release", a path of that app's own.
std::string ReleaseMountPoint(const std::string& app);

}  // namespace vorn::local
