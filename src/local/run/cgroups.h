// The control groups of process instances: where this machine lets
// vorn-local make them (cgroup v2, else the v1 controllers one by one),
// the limits an instance gets from its flavor, and how every process of an
// instance is ended at once.
//
// Names: the groups of one vorn-local live in a folder named by its scope
// ("vorn-local-<pid>" unless the caller names one) under vorn-local's own
// group of each controller (v1), or beside it (v2, where a group that holds
// processes cannot hand controllers on); an instance's group in it is
// InstanceCgroupName(). ScopeFolders() lists the scope's folders, one per
// controller, so that what an earlier vorn-local left can be found.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "local/run/runtime.h"

namespace vorn::local {

/// The limits modes.
inline constexpr char kLimitsCgroup2[] = "cgroup v2";
inline constexpr char kLimitsCgroup1[] = "cgroup v1";
inline constexpr char kLimitsNone[] = "none";

/// Processes an instance may have per CPU of its flavor (threads count).
inline constexpr uint64_t kPidsPerCpu = 512;

/// Where the groups of instances can be made.
struct CgroupHome {
  /// kLimitsCgroup2, kLimitsCgroup1 or kLimitsNone.
  std::string mode = kLimitsNone;
  /// Why there is none ("no writable cgroup v1 pids controller"), for the
  /// run log and for the error of an instance that needs one.
  std::string why_none;
  /// v2: the folder under which the scope is made. v1: one folder per
  /// controller (memory, cpu, pids and, when mounted, freezer), this
  /// process's own group in that controller's hierarchy.
  struct Controller {
    std::string name;
    std::string dir;
  };
  std::vector<Controller> dirs;
};

/// The home that /proc/self/mountinfo and /proc/self/cgroup (their texts)
/// describe, without looking at the folders: v2 where vorn-local's group
/// lists memory, cpu and pids in its cgroup.controllers (read through
/// `read`), else v1 where memory, cpu and pids each have a hierarchy
/// (co-mounted ones too, "cpu,cpuacct") and this process a group in it.
CgroupHome ParseCgroupHome(std::string_view mountinfo,
                           std::string_view self_cgroup,
                           Result<std::string> (*read)(const std::string&));

/// This machine's home, looked up once per process: ParseCgroupHome of
/// this process, kept only where every folder may be written.
const CgroupHome& MachineCgroupHome();

/// The name of an instance's group in its scope: "<app>-<index>-<seq>"
/// (index 0: a build's check).
std::string InstanceCgroupName(std::string_view app, int64_t index,
                               uint64_t seq);

/// The folders of `scope`, one per controller of `home` (none for
/// kLimitsNone): the instance groups of that scope are their subfolders.
std::vector<std::string> ScopeFolders(const CgroupHome& home,
                                      const std::string& scope);

/// The groups of one instance, one per controller; they go when it is
/// destroyed (once empty).
class InstanceCgroup {
 public:
  /// Makes group `name` of `scope` in every controller of `home` and sets
  /// `limits`: memory (v1: memory.limit_in_bytes and, where it exists,
  /// memory.memsw.limit_in_bytes, so that swap is no way round it), CPU
  /// time (a quota of `cpus` periods) and kPidsPerCpu processes per CPU.
  /// Nothing stays made after an error.
  static Result<std::unique_ptr<InstanceCgroup>> Make(
      const CgroupHome& home, const std::string& scope, const std::string& name,
      const InstanceLimits& limits);
  /// The groups `name` of `scope` that already stand in every controller
  /// of `home` (those of a vorn-local that was killed), to end what runs in
  /// them (KillAll) and remove them; limits are left as they are.
  static std::unique_ptr<InstanceCgroup> Existing(const CgroupHome& home,
                                                  const std::string& scope,
                                                  const std::string& name);
  ~InstanceCgroup();
  InstanceCgroup(const InstanceCgroup&) = delete;
  InstanceCgroup& operator=(const InstanceCgroup&) = delete;

  /// The cgroup.procs files a new process writes itself into.
  const std::vector<std::string>& procs_files() const { return procs_; }
  /// The first group's folder, for errors and tests.
  const std::string& first_dir() const { return dirs_.front(); }

  /// Ends every process in the groups, however it left its process group
  /// or session: cgroup.kill where v2 has it; else frozen (the freezer, so
  /// that nothing forks meanwhile), each pid of cgroup.procs sent SIGKILL,
  /// thawed, and again until the groups are empty or a few seconds passed.
  void KillAll();
  /// How often the kernel's out-of-memory killer ended a process of the
  /// group (memory.oom_control or memory.events); 0 when unknown.
  uint64_t OomKills() const;
  /// The memory limit, as set.
  uint64_t memory_limit() const { return memory_; }

 private:
  InstanceCgroup() = default;
  std::string mode_;
  std::vector<std::string> dirs_;  // the instance's group per controller
  std::vector<std::string> procs_;
  std::string memory_dir_;
  std::string freezer_dir_;  // v1 freezer or v2 group; empty: none
  uint64_t memory_ = 0;
};

/// The names of the instance groups that stand in `scope` (in the first
/// controller of `home`), in no order; none where the scope is not there.
std::vector<std::string> GroupsOfScope(const CgroupHome& home,
                                       const std::string& scope);

/// `bytes` as a person reads a limit: "512 MiB", "2 GiB", else bytes.
std::string MemoryText(uint64_t bytes);

}  // namespace vorn::local
