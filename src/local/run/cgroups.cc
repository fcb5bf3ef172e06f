/*
 * Finds the cgroup folders this process can use, makes an instance's groups there with their
 * limits, and later kills what runs in them and removes them. ParseCgroupHome turns the two /proc
 * texts into a CgroupHome, which MachineCgroupHome checks for write access and caches; Make and
 * Existing build their paths from such a home. Both return an InstanceCgroup that owns its folders
 * until its destructor removes them. KillAll belongs before destruction, since a group that still
 * holds processes keeps the destructor waiting for up to five seconds.
 */
#include "local/run/cgroups.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>

#include "base/os.h"
#include "base/scope_guard.h"

namespace vorn::local {
namespace {

using Steady = std::chrono::steady_clock;

// The controllers limits need, and the one that lets v1 end a group
// without a race against fork.
constexpr const char* kNeeded[] = {"memory", "cpu", "pids"};
constexpr char kFreezer[] = "freezer";
// The CPU period of the quota, in microseconds (the kernel's default).
constexpr uint64_t kCpuPeriod = 100000;
// How long KillAll and the removal wait for the groups to empty.
constexpr auto kEmptyWithin = std::chrono::seconds(5);

// Empty pieces are kept: "a,,b" gives three, and an empty text gives one. The pieces are views
// into `s`, so its text must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at <= s.size()) {
    size_t end = s.find(sep, at);
    if (end == std::string_view::npos) end = s.size();
    out.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool HasWord(std::string_view list, std::string_view word, char sep) {
  for (std::string_view w : Split(list, sep)) {
    if (w == word) return true;
  }
  return false;
}

// The words of a controllers list ("cpu memory pids\n").
bool ListsAll(std::string_view text) {
  std::string flat(text);
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  for (const char* c : kNeeded) {
    if (!HasWord(flat, c, ' ')) return false;
  }
  return true;
}

// One line of /proc/self/mountinfo.
struct Mount {
  std::string root;   // the folder of the file system mounted there
  std::string point;  // where
  std::string type;
  std::string super;  // the super block's options ("rw,cpu,cpuacct")
};

std::vector<Mount> Mounts(std::string_view mountinfo) {
  std::vector<Mount> out;
  for (std::string_view line : Split(mountinfo, '\n')) {
    std::vector<std::string_view> f = Split(line, ' ');
    // The number of optional fields before the "-" varies, so the type and options are counted
    // from the dash. In "36 25 0:31 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu" the root is
    // "/", dash[1] is "cgroup" and dash[3] is "rw,cpu".
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) continue;
    out.push_back({std::string(f[3]), std::string(f[4]), std::string(dash[1]),
                   std::string(dash[3])});
  }
  return out;
}

// The folder of group `own` (a path of the hierarchy) where `m` mounts the
// hierarchy, or "" when the mount does not reach it.
std::string FolderOf(const Mount& m, const std::string& own) {
  // For a mount of root "/a" at "/mnt", the group "/a/b" becomes "/mnt/b" and "/a" itself "/mnt".
  // The slash added to the root before comparing keeps "/ab" from passing as a child of "/a".
  std::string rel;
  if (m.root == "/") {
    rel = own;
  } else if (own == m.root) {
    rel = "/";
  } else if (own.rfind(m.root + "/", 0) == 0) {
    rel = own.substr(m.root.size());
  } else {
    return "";
  }
  if (rel == "/") return m.point;
  return m.point + rel;
}

// The kernel takes each write to a control file as a complete value, so the rest of a short write
// cannot be sent after it and counts as an error.
Error WriteText(const std::string& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return OsError("open", path, errno);
  const ssize_t n = ::write(fd.get(), text.data(), text.size());
  if (n < 0) return OsError("write", path, errno);
  if (static_cast<size_t>(n) != text.size()) {
    return Error::Msg("write " + path + ": short write");
  }
  return Error();
}

bool Exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// The number after `key` in a "key value" lines file; 0 when absent.
uint64_t Field(const std::string& path, std::string_view key) {
  Result<std::string> text = ReadWholeFile(path);
  if (!text.ok()) return 0;
  for (std::string_view line : Split(text.value, '\n')) {
    // The space after the key must match too: "oom_kill" must not pick up the line
    // "oom_kill_disable 0" of memory.oom_control.
    if (line.size() > key.size() && line.substr(0, key.size()) == key &&
        line[key.size()] == ' ') {
      uint64_t v = 0;
      for (char c : line.substr(key.size() + 1)) {
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      return v;
    }
  }
  return 0;
}

std::vector<pid_t> Pids(const std::string& dir) {
  std::vector<pid_t> out;
  Result<std::string> text = ReadWholeFile(dir + "/cgroup.procs");
  if (!text.ok()) return out;
  for (std::string_view w : Split(text.value, '\n')) {
    pid_t pid = 0;
    for (char c : w) pid = pid * 10 + (c - '0');
    // Drops the empty piece after the last newline, which parses as 0; kill() with pid 0 would
    // signal the caller's own process group.
    if (pid > 0) out.push_back(pid);
  }
  return out;
}

Result<std::string> ReadForParse(const std::string& path) {
  return ReadWholeFile(path);
}

}  // namespace

CgroupHome ParseCgroupHome(std::string_view mountinfo,
                           std::string_view self_cgroup,
                           Result<std::string> (*read)(const std::string&)) {
  const std::vector<Mount> mounts = Mounts(mountinfo);
  // This process's group per hierarchy: "0" for v2, else the controllers.
  std::map<std::string, std::string> own;
  // Lines read "id:controllers:path": "4:cpu,cpuacct:/x" stores "/x" under both names, and "0::/y"
  // is the v2 entry. Later colons belong to the path.
  for (std::string_view line : Split(self_cgroup, '\n')) {
    const size_t a = line.find(':');
    const size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string path(line.substr(b + 1));
    if (line.substr(0, a) == "0" && line.substr(a + 1, b - a - 1).empty()) {
      own["0"] = path;
      continue;
    }
    for (std::string_view c : Split(line.substr(a + 1, b - a - 1), ',')) {
      own[std::string(c)] = path;
    }
  }

  CgroupHome home;
  if (own.count("0") != 0) {
    for (const Mount& m : mounts) {
      if (m.type != "cgroup2") continue;
      const std::string dir = FolderOf(m, own["0"]);
      if (dir.empty()) continue;
      // At the mount point the scope becomes a child of this very group, so what counts is what
      // the group already hands on. Elsewhere the scope is made beside it, in the parent: for
      // "/sys/fs/cgroup/a/b" the home is "/sys/fs/cgroup/a", and the controllers this group has
      // are those its parent hands on.
      const bool is_root = dir == m.point;
      Result<std::string> list = read(
          dir + (is_root ? "/cgroup.subtree_control" : "/cgroup.controllers"));
      if (!list.ok() || !ListsAll(list.value)) continue;
      home.mode = kLimitsCgroup2;
      home.dirs.push_back(
          {"unified", is_root ? dir : dir.substr(0, dir.rfind('/'))});
      return home;
    }
  }
  // One missing controller empties the list again and leaves the mode at none, so a partial v1
  // home is never returned.
  for (const char* c : kNeeded) {
    std::string dir;
    for (const Mount& m : mounts) {
      if (m.type == "cgroup" && HasWord(m.super, c, ',') && own.count(c)) {
        dir = FolderOf(m, own[c]);
        if (!dir.empty()) break;
      }
    }
    if (dir.empty()) {
      home.dirs.clear();
      home.why_none = std::string(
                          "no cgroup v2 with memory, cpu and pids, "
                          "and no cgroup v1 ") +
                      c + " controller";
      return home;
    }
    home.dirs.push_back({c, dir});
  }
  for (const Mount& m : mounts) {
    if (m.type == "cgroup" && HasWord(m.super, kFreezer, ',') &&
        own.count(kFreezer)) {
      // Appended last, so the first folder stays the memory one; without a freezer KillAll kills
      // without freezing.
      const std::string dir = FolderOf(m, own[kFreezer]);
      if (!dir.empty()) home.dirs.push_back({kFreezer, dir});
      break;
    }
  }
  home.mode = kLimitsCgroup1;
  return home;
}

const CgroupHome& MachineCgroupHome() {
  // Filled once, on the first call, while other threads wait. A /proc file that cannot be read
  // counts as empty text, which leads to a home without groups.
  static const CgroupHome home = [] {
    Result<std::string> mountinfo = ReadWholeFile("/proc/self/mountinfo");
    Result<std::string> self = ReadWholeFile("/proc/self/cgroup");
    CgroupHome h = ParseCgroupHome(mountinfo.ok() ? mountinfo.value : "",
                                   self.ok() ? self.value : "", ReadForParse);
    for (const CgroupHome::Controller& c : h.dirs) {
      if (::access(c.dir.c_str(), W_OK) == 0) continue;
      if (c.name == kFreezer) continue;  // optional: dropped below
      CgroupHome none;
      none.why_none = h.mode + " " + c.name + " group " + c.dir +
                      " cannot be written (" +
                      (Exists(c.dir) ? "read-only" : "absent") + ")";
      return none;
    }
    h.dirs.erase(std::remove_if(h.dirs.begin(), h.dirs.end(),
                                [](const CgroupHome::Controller& c) {
                                  return ::access(c.dir.c_str(), W_OK) != 0;
                                }),
                 h.dirs.end());
    return h;
  }();
  return home;
}

std::string InstanceCgroupName(std::string_view app, int64_t index,
                               uint64_t seq) {
  return NamePart(app) + "-" + std::to_string(index) + "-" +
         std::to_string(seq);
}

std::vector<std::string> ScopeFolders(const CgroupHome& home,
                                      const std::string& scope) {
  std::vector<std::string> out;
  for (const CgroupHome::Controller& c : home.dirs) {
    out.push_back(c.dir + "/" + scope);
  }
  return out;
}

std::string MemoryText(uint64_t bytes) {
  constexpr uint64_t kMiB = 1 << 20;
  // Only whole multiples get a larger unit: 2147483648 gives "2 GiB", 1610612736 gives "1536 MiB",
  // and 1000 stays "1000 bytes".
  if (bytes >= (kMiB << 10) && bytes % (kMiB << 10) == 0) {
    return std::to_string(bytes / (kMiB << 10)) + " GiB";
  }
  if (bytes >= kMiB && bytes % kMiB == 0) {
    return std::to_string(bytes / kMiB) + " MiB";
  }
  return std::to_string(bytes) + " bytes";
}

Result<std::unique_ptr<InstanceCgroup>> InstanceCgroup::Make(
    const CgroupHome& home, const std::string& scope, const std::string& name,
    const InstanceLimits& limits) {
  if (home.mode == kLimitsNone || home.dirs.empty()) {
    return Error::Msg(home.why_none.empty() ? "no cgroups" : home.why_none);
  }
  std::unique_ptr<InstanceCgroup> g(new InstanceCgroup());
  g->mode_ = home.mode;
  g->memory_ = limits.memory_bytes;
  // Destroying the half-made group removes what was made.
  for (const CgroupHome::Controller& c : home.dirs) {
    const std::string scope_dir = c.dir + "/" + scope;
    if (::mkdir(scope_dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return OsError("mkdir", scope_dir, errno);
    }
    // On v2 a group has the limit files of a controller only if its parent hands that controller
    // on, so this must succeed before memory.max, cpu.max and pids.max below can be written.
    if (home.mode == kLimitsCgroup2) {
      if (Error err = WriteText(scope_dir + "/cgroup.subtree_control",
                                "+memory +cpu +pids")) {
        return err;
      }
    }
    const std::string dir = scope_dir + "/" + name;
    // Unlike the scope folder, which instances share, a group that already exists is an error, so
    // a new instance never joins what an earlier one left.
    if (::mkdir(dir.c_str(), 0755) != 0) return OsError("mkdir", dir, errno);
    g->dirs_.push_back(dir);
    g->procs_.push_back(dir + "/cgroup.procs");
    if (c.name == "memory" || home.mode == kLimitsCgroup2) g->memory_dir_ = dir;
    if (c.name == kFreezer || home.mode == kLimitsCgroup2)
      g->freezer_dir_ = dir;
  }
  // For 2 CPUs the quota is 200000 microseconds in each period of 100000, and the process limit is
  // 1024. With 0 CPUs v2 gets "max" for both, while v1 leaves the quota file untouched.
  const std::string cpu_quota =
      limits.cpus > 0 ? std::to_string(limits.cpus * kCpuPeriod) : "";
  const std::string pids =
      limits.cpus > 0 ? std::to_string(limits.cpus * kPidsPerCpu) : "max";
  const std::string memory = std::to_string(limits.memory_bytes);
  std::vector<std::pair<std::string, std::string>> writes;
  if (home.mode == kLimitsCgroup2) {
    const std::string& d = g->dirs_.front();
    writes = {{d + "/memory.max", limits.memory_bytes > 0 ? memory : "max"},
              {d + "/cpu.max", (cpu_quota.empty() ? "max" : cpu_quota) + " " +
                                   std::to_string(kCpuPeriod)},
              {d + "/pids.max", pids}};
  } else {
    // The loop above added one folder per controller in the order of home.dirs, so one index fits
    // both lists.
    for (size_t i = 0; i < home.dirs.size(); ++i) {
      const std::string& c = home.dirs[i].name;
      const std::string& d = g->dirs_[i];
      if (c == "memory" && limits.memory_bytes > 0) {
        writes.emplace_back(d + "/memory.limit_in_bytes", memory);
        // Set after the plain limit, which it may not be below.
        if (Exists(d + "/memory.memsw.limit_in_bytes")) {
          writes.emplace_back(d + "/memory.memsw.limit_in_bytes", memory);
        }
      } else if (c == "cpu" && !cpu_quota.empty()) {
        writes.emplace_back(d + "/cpu.cfs_period_us",
                            std::to_string(kCpuPeriod));
        writes.emplace_back(d + "/cpu.cfs_quota_us", cpu_quota);
      } else if (c == "pids") {
        writes.emplace_back(d + "/pids.max", pids);
      }
    }
  }
  for (const auto& [path, text] : writes) {
    if (Error err = WriteText(path, text)) return err;
  }
  return g;
}

std::unique_ptr<InstanceCgroup> InstanceCgroup::Existing(
    const CgroupHome& home, const std::string& scope, const std::string& name) {
  std::unique_ptr<InstanceCgroup> g(new InstanceCgroup());
  g->mode_ = home.mode;
  // Controllers without the group are skipped, so the result may hold fewer folders than `home`,
  // or none; first_dir() needs at least one.
  for (const CgroupHome::Controller& c : home.dirs) {
    const std::string dir = c.dir + "/" + scope + "/" + name;
    if (!Exists(dir)) continue;
    g->dirs_.push_back(dir);
    g->procs_.push_back(dir + "/cgroup.procs");
    if (c.name == "memory" || home.mode == kLimitsCgroup2) g->memory_dir_ = dir;
    if (c.name == kFreezer || home.mode == kLimitsCgroup2) {
      g->freezer_dir_ = dir;
    }
  }
  return g;
}

std::vector<std::string> GroupsOfScope(const CgroupHome& home,
                                       const std::string& scope) {
  std::vector<std::string> names;
  if (home.dirs.empty()) return names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(
           home.dirs.front().dir + "/" + scope, ec)) {
    // The scope folder also holds the kernel's control files; only its subfolders are groups.
    if (entry.is_directory(ec)) names.push_back(entry.path().filename());
  }
  return names;
}

InstanceCgroup::~InstanceCgroup() {
  // A group empties only once its processes are gone; they were killed, so
  // this takes moments. Bounded: a group that stays is left.
  const auto end = Steady::now() + kEmptyWithin;
  for (const std::string& dir : dirs_) {
    // Only EBUSY is worth waiting for; another error, such as a folder already gone, moves on to
    // the next. All folders share one deadline, but each still gets one try after it has passed.
    while (::rmdir(dir.c_str()) != 0 && errno == EBUSY && Steady::now() < end) {
      ::poll(nullptr, 0, 10);
    }
  }
}

void InstanceCgroup::KillAll() {
  if (dirs_.empty()) return;
  // A process of the instance is meant to be in each of its groups, and its children inherit them,
  // so one list stands for all.
  const std::string& any = dirs_.front();
  if (mode_ == kLimitsCgroup2 && Exists(any + "/cgroup.kill")) {
    (void)WriteText(any + "/cgroup.kill", "1");
  }
  const bool v2 = mode_ == kLimitsCgroup2;
  const std::string freeze_file =
      freezer_dir_.empty()
          ? ""
          : freezer_dir_ + (v2 ? "/cgroup.freeze" : "/freezer.state");
  const auto end = Steady::now() + kEmptyWithin;
  // Runs after cgroup.kill as well: it returns once the list is empty and otherwise kills pid by
  // pid, reading the list afresh on each pass.
  while (Steady::now() < end) {
    std::vector<pid_t> pids = Pids(any);
    if (pids.empty()) return;
    if (!freeze_file.empty()) {
      (void)WriteText(freeze_file, v2 ? "1" : "FROZEN");
      // v1 says FREEZING until every task has stopped.
      for (int i = 0; !v2 && i < 100; ++i) {
        Result<std::string> state = ReadWholeFile(freeze_file);
        if (!state.ok() || state.value.rfind("FROZEN", 0) == 0) break;
        ::poll(nullptr, 0, 5);
      }
      // Read again after the freeze, since the first list misses whatever forked before it took
      // hold.
      pids = Pids(any);
    }
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    // Thawing comes after the signals: a task frozen on v1 acts on its SIGKILL only once it is
    // thawed, so without this the group would not empty.
    if (!freeze_file.empty()) {
      (void)WriteText(freeze_file, v2 ? "0" : "THAWED");
    }
    ::poll(nullptr, 0, 10);
  }
}

// The key is the same in both files; an unreadable file or an absent key also gives 0, so 0 does
// not prove that nothing was killed.
uint64_t InstanceCgroup::OomKills() const {
  if (memory_dir_.empty()) return 0;
  return mode_ == kLimitsCgroup2
             ? Field(memory_dir_ + "/memory.events", "oom_kill")
             : Field(memory_dir_ + "/memory.oom_control", "oom_kill");
}

}  // namespace vorn::local
