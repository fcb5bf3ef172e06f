#include "local/run/process_runtime.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/os.h"
#include "base/scope_guard.h"
#include "local/run/instance_disk.h"
#include "local/run/line_splitter.h"

namespace vorn::local {
namespace {

constexpr char kCgroupRoot[] = "/sys/fs/cgroup";
// Where an instance of an unprivileged user sees its release, in a mount
// namespace of its own: a path it can reach, whatever the folders around
// the data folder allow (interpreters open scripts by absolute path).
constexpr char kReleaseMountParent[] = "/run/vorn-local";
constexpr char kReleaseMount[] = "/run/vorn-local/release";

// The steps of the child between fork and exec; the one that fails is
// reported to Start with its errno.
enum class ChildStep : int {
  kSignals,
  kProcessGroup,
  kCgroup,
  kRlimit,
  kStdio,
  kMount,
  kUser,
  kChdir,
  kDescriptors,
  kExec,
};

struct ChildFailure {
  int step;
  int err;
};

// Everything the child needs, prepared before fork so that the child only
// makes system calls: no allocation, no lock, nothing that another thread
// of vorn-local might have held at the moment of the fork.
struct ChildPlan {
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;
  const char* mount_at = nullptr;  // null: the release is used where it is
  const char* overlay = nullptr;   // the instance's disk, mounted at mount_at
  bool writable = false;           // `dir` is the instance's own copy
  const char* cgroup_procs = nullptr;  // null: no group to join
  rlim_t memory = 0;                   // RLIMIT_AS; 0: none
  bool drop = false;
  uid_t uid = 0;
  gid_t gid = 0;
  int out_w = -1;
  int err_w = -1;
  int report_w = -1;
  int max_fd = 1024;  // where the descriptor walk ends without close_range
};

[[noreturn]] void RunChild(const ChildPlan& p) {
  auto fail = [&p](ChildStep step) {
    const ChildFailure f{static_cast<int>(step), errno};
    // Nothing to do about a failed report: Start then sees a child that
    // ended without running its program.
    [[maybe_unused]] ssize_t n = ::write(p.report_w, &f, sizeof f);
    ::_exit(127);
  };

  // Start blocked every signal around fork, so no handler of vorn-local's
  // runs here; back to the defaults, then nothing blocked. SIGKILL and
  // SIGSTOP refuse, which is fine.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  // The C library's wrapper refuses its own two signals, yet a disposition
  // to ignore them survives exec when vorn-local was started so: the
  // system call itself resets them. The kernel's record: handler, flags,
  // restorer, mask.
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
  } kernel_default{SIG_DFL, 0, nullptr, 0};
  for (int sig = 32; sig < SIGRTMIN; ++sig) {
    ::syscall(SYS_rt_sigaction, sig, &kernel_default, nullptr,
              sizeof kernel_default.mask);
  }
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0)
    fail(ChildStep::kSignals);

  if (::setpgid(0, 0) != 0) fail(ChildStep::kProcessGroup);

  // Joined while still privileged: the group's files belong to vorn-local.
  if (p.cgroup_procs != nullptr) {
    const int fd = ::open(p.cgroup_procs, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, "0", 1) != 1) fail(ChildStep::kCgroup);
    ::close(fd);
  }
  if (p.memory > 0) {
    const struct rlimit rl { p.memory, p.memory };
    if (::setrlimit(RLIMIT_AS, &rl) != 0) fail(ChildStep::kRlimit);
  }

  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(p.out_w, 1) < 0 ||
      ::dup2(p.err_w, 2) < 0) {
    fail(ChildStep::kStdio);
  }

  // Entered while still privileged: the unprivileged user sees its release
  // (read-only) at a path it can reach, and nothing else of the data folder.
  // Where no mount namespace may be made, it works where the release is.
  if (::chdir(p.dir) != 0) fail(ChildStep::kChdir);
  if (p.mount_at != nullptr && ::unshare(CLONE_NEWNS) == 0) {
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      fail(ChildStep::kMount);
    }
    if (p.overlay != nullptr) {
      if (MountInstanceDisk(p.mount_at, p.overlay) != 0) {
        fail(ChildStep::kMount);
      }
    } else if (::mount(p.dir, p.mount_at, nullptr, MS_BIND | MS_REC, nullptr) !=
                   0 ||
               ::mount(nullptr, p.mount_at, nullptr,
                       MS_BIND | MS_REMOUNT | MS_NOSUID | MS_NODEV |
                           (p.writable ? 0 : MS_RDONLY),
                       nullptr) != 0) {
      fail(ChildStep::kMount);
    }
    if (::chdir(p.mount_at) != 0) fail(ChildStep::kMount);
  }

  // Raw system calls: the C library's wrappers would try to change the ids
  // of every thread of vorn-local, of which only this one exists here.
  if (p.drop) {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
        ::syscall(SYS_setresgid, p.gid, p.gid, p.gid) != 0 ||
        ::syscall(SYS_setresuid, p.uid, p.uid, p.uid) != 0) {
      fail(ChildStep::kUser);
    }
  }

  // Not every descriptor of vorn-local is close-on-exec. Marking them all
  // (rather than closing them) keeps the report pipe usable until exec.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < p.max_fd; ++fd) {
      if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 && errno != EBADF) {
        fail(ChildStep::kDescriptors);
      }
    }
  }

  ::execve(p.argv[0], p.argv, p.envp);
  fail(ChildStep::kExec);
  ::_exit(127);  // not reached: fail does not return
}

// The C library's text for `err`, as the system says it.
std::string SystemText(int err) { return std::strerror(err); }

// A pipe whose two ends are above the standard descriptors (the child's
// dup2 onto 0-2 must never overwrite one of them) and close on exec.
Error MakePipe(int* r, int* w) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return OsError("pipe", "", errno);
  for (int& fd : fds) {
    if (fd >= 3) continue;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    ::close(fd);
    fd = moved;
    if (moved < 0) {
      for (int other : fds) {
        if (other >= 0) ::close(other);
      }
      return OsError("pipe", "", err);
    }
  }
  *r = fds[0];
  *w = fds[1];
  return Error();
}

void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

Error WriteFile(const std::string& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return OsError("open", path, errno);
  const ssize_t n = ::write(fd.get(), text.data(), text.size());
  if (n < 0) return OsError("write", path, errno);
  if (static_cast<size_t>(n) != text.size()) {
    return Error::Msg("write " + path + ": short write");
  }
  return Error();
}

// True when the cgroup file `path` (a controllers or subtree_control list)
// names both the memory and the cpu controller.
bool HasMemoryAndCpu(const std::string& path) {
  Result<std::string> text = ReadWholeFile(path);
  if (!text.ok()) return false;
  bool memory = false;
  bool cpu = false;
  size_t at = 0;
  const std::string& s = text.value;
  while (at < s.size()) {
    const size_t end = std::min(s.find_first_of(" \n", at), s.size());
    const std::string_view word(s.data() + at, end - at);
    memory = memory || word == "memory";
    cpu = cpu || word == "cpu";
    at = end + 1;
  }
  return memory && cpu;
}

// The folder under which this vorn-local's group of instances can be made
// with the memory and cpu controllers, or nullopt when there is none. A
// group that holds processes may not hand controllers to children (but for
// the root), so the group goes next to vorn-local's own, under the parent
// that hands both controllers to vorn-local's group already.
std::optional<std::string> CgroupHome() {
  struct statfs fs {};
  if (::statfs(kCgroupRoot, &fs) != 0 ||
      static_cast<unsigned long>(fs.f_type) != CGROUP2_SUPER_MAGIC) {
    return std::nullopt;
  }
  Result<std::string> self = ReadWholeFile("/proc/self/cgroup");
  if (!self.ok()) return std::nullopt;
  std::string own;
  bool found = false;
  size_t at = 0;
  const std::string& s = self.value;
  while (at < s.size()) {
    const size_t end = std::min(s.find('\n', at), s.size());
    const std::string_view line(s.data() + at, end - at);
    if (line.substr(0, 3) == "0::") {
      own = std::string(line.substr(3));
      found = true;
    }
    at = end + 1;
  }
  if (!found || own.empty() || own[0] != '/') return std::nullopt;
  if (own == "/") {
    const std::string root = kCgroupRoot;
    if (!HasMemoryAndCpu(root + "/cgroup.subtree_control") ||
        ::access(root.c_str(), W_OK) != 0) {
      return std::nullopt;
    }
    return root;
  }
  const std::string dir = kCgroupRoot + own;
  if (!HasMemoryAndCpu(dir + "/cgroup.controllers")) return std::nullopt;
  const std::string parent = dir.substr(0, dir.rfind('/'));
  if (::access(parent.c_str(), W_OK) != 0) return std::nullopt;
  return parent;
}

// A leaf group empties only once its processes are gone; they were sent
// SIGKILL, so this takes moments. Bounded: a leaf that stays is left.
void RemoveLeaf(const std::string& leaf) {
  for (int i = 0; i < 200; ++i) {
    if (::rmdir(leaf.c_str()) == 0 || errno == ENOENT) return;
    if (errno != EBUSY) return;
    ::poll(nullptr, 0, 10);
  }
}

int StatusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return 255;
}

class ProcessInstance : public RunningInstance {
 public:
  ProcessInstance(pid_t pid, int out, int err, LineSink sink, std::string leaf)
      : pid_(pid),
        pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
        out_(out),
        err_(err),
        sink_(std::move(sink)),
        leaf_(std::move(leaf)) {}

  ~ProcessInstance() override {
    Kill();
    if (reader_.joinable()) reader_.join();
  }

  // Starts the reader. When none can run, the process is ended and reaped
  // here, so that the instance is only to be destroyed.
  Error StartReader() {
    try {
      reader_ = std::thread([this] { Read(); });
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(mu_);
      ::kill(-pid_, SIGKILL);
      int wstatus = 0;
      while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      if (!leaf_.empty()) RemoveLeaf(leaf_);
      return Error::Msg(std::string("reader thread: ") + e.what());
    }
    return Error();
  }

  std::optional<int> Wait(std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> lock(mu_);
    return WaitForStatus(lock, cv_, status_, timeout);
  }

  void Terminate() override { Signal(SIGTERM); }
  void Kill() override { Signal(SIGKILL); }
  pid_t pid() const override { return pid_; }
  std::string Describe() const override {
    return "pid " + std::to_string(pid_);
  }

 private:
  // Until the leader is reaped its id cannot be reused, so the group the
  // signal reaches is still the instance's.
  void Signal(int sig) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!reaped_) ::kill(-pid_, sig);
  }

  void Deliver(bool err, std::string_view line) {
    if (!sink_) return;
    try {
      sink_(err, line);
    } catch (...) {
      // A sink that throws loses its line, not the instance's others.
    }
  }

  // Reads once from stream `i` (0 stdout, 1 stderr); false when nothing
  // more is there right now (or ever).
  bool ReadSome(int i) {
    if (!open_[i]) return false;
    char buf[65536];
    const ssize_t n = ::read(i == 0 ? out_.get() : err_.get(), buf, sizeof buf);
    if (n > 0) {
      split_[i].Feed(
          std::string_view(buf, static_cast<size_t>(n)),
          [this, i](std::string_view line) { Deliver(i == 1, line); });
      return true;
    }
    if (n < 0 && errno == EINTR) return true;
    if (n < 0 && errno == EAGAIN) return false;
    open_[i] = false;  // end of the stream, or a read that cannot work
    return false;
  }

  // What the pipes hold now, without waiting for more. Bounded: a group
  // that keeps writing must not keep the reader from ending it.
  void DrainAvailable() {
    for (int i = 0; i < 2; ++i) {
      for (int rounds = 0; rounds < 256 && ReadSome(i); ++rounds) {
      }
    }
  }

  // The leader has ended (it stays a zombie until reaped). Someone else
  // reaping it (ECHILD) counts as an end too.
  bool LeaderEnded() {
    siginfo_t si{};
    const int r = ::waitid(P_PID, static_cast<id_t>(pid_), &si,
                           WEXITED | WNOHANG | WNOWAIT);
    if (r != 0) return errno == ECHILD;
    return si.si_pid == pid_;
  }

  void Read() {
    const bool have_pidfd = pidfd_.get() >= 0;
    for (;;) {
      pollfd fds[3];
      int slot[3];
      nfds_t n = 0;
      for (int i = 0; i < 2; ++i) {
        if (!open_[i]) continue;
        fds[n] = {i == 0 ? out_.get() : err_.get(), POLLIN, 0};
        slot[n++] = i;
      }
      if (have_pidfd) {
        fds[n] = {pidfd_.get(), POLLIN, 0};
        slot[n++] = -1;
      }
      // Without a pidfd the end is looked for every 50 ms.
      const int r = ::poll(fds, n, have_pidfd ? -1 : 50);
      if (r < 0 && errno != EINTR) ::poll(nullptr, 0, 50);
      if (r > 0) {
        for (nfds_t k = 0; k < n; ++k) {
          if (slot[k] >= 0 && fds[k].revents != 0) ReadSome(slot[k]);
        }
      }
      if (LeaderEnded()) break;
    }

    // The leader is gone; whatever it printed is in the pipes. Members of
    // its group may still hold them open, so take what is there, end the
    // group, and take what came meanwhile.
    DrainAvailable();
    int wstatus = 0;
    bool reaped = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ::kill(-pid_, SIGKILL);
      if (!leaf_.empty()) {
        // Also what left the process group but not the cgroup.
        (void)WriteFile(leaf_ + "/cgroup.kill", "1");
      }
      for (;;) {
        const pid_t w = ::waitpid(pid_, &wstatus, 0);
        if (w == pid_) reaped = true;
        if (w >= 0 || errno != EINTR) break;
      }
      reaped_ = true;
    }
    DrainAvailable();
    for (int i = 0; i < 2; ++i) {
      split_[i].Finish(
          [this, i](std::string_view line) { Deliver(i == 1, line); });
    }
    if (!leaf_.empty()) RemoveLeaf(leaf_);

    std::lock_guard<std::mutex> lock(mu_);
    status_ = reaped ? StatusOf(wstatus) : 255;
    cv_.notify_all();
  }

  const pid_t pid_;
  UniqueFd pidfd_;  // -1 where the kernel has no pidfd_open
  UniqueFd out_;
  UniqueFd err_;
  const LineSink sink_;
  const std::string leaf_;  // the instance's cgroup; empty in rlimit mode

  // The reader's own state.
  LineSplitter split_[2];
  bool open_[2] = {true, true};

  std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  bool reaped_ = false;
  std::optional<int> status_;

  std::thread reader_;  // last: starts once everything else is set
};

// The text of a child's failed step.
std::string StepText(const ChildFailure& f, const std::string& dir,
                     const std::string& leaf, const std::string& user) {
  std::string what;
  switch (static_cast<ChildStep>(f.step)) {
    case ChildStep::kSignals:
      what = "reset signals";
      break;
    case ChildStep::kProcessGroup:
      what = "make a process group";
      break;
    case ChildStep::kCgroup:
      what = "join cgroup " + leaf;
      break;
    case ChildStep::kRlimit:
      what = "set the memory limit";
      break;
    case ChildStep::kStdio:
      what = "set up standard input and output";
      break;
    case ChildStep::kMount:
      what = std::string("show the release at ") + kReleaseMount;
      break;
    case ChildStep::kUser:
      what = "become user " + user;
      break;
    case ChildStep::kChdir:
      what = "chdir " + dir;
      break;
    case ChildStep::kDescriptors:
      what = "close inherited descriptors";
      break;
    case ChildStep::kExec:
      return SystemText(f.err);
    default:
      what = "step " + std::to_string(f.step);
  }
  return what + ": " + SystemText(f.err);
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string::npos; }

}  // namespace

std::string LimitsMode() {
  static const std::string mode = CgroupHome() ? kLimitsCgroup2 : kLimitsRlimit;
  return mode;
}

ProcessRuntime::ProcessRuntime(ProcessRuntimeOptions o)
    : options_(std::move(o)) {
  mode_ = options_.limits_mode.empty() ? LimitsMode() : options_.limits_mode;
  if (mode_ != kLimitsCgroup2 && mode_ != kLimitsRlimit) {
    user_err_ = Error::Msg("unknown limits mode \"" + mode_ + "\"");
  }
  if (::geteuid() != 0) return;
  drop_ = true;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  const int rc =
      ::getpwnam_r(options_.user.c_str(), &pw, buf.data(), buf.size(), &found);
  if (found == nullptr) {
    user_err_ =
        Error::Msg("no user " + options_.user +
                   (rc != 0 ? " (" + SystemText(rc) + ")" : std::string()));
    return;
  }
  if (pw.pw_uid == 0) {
    user_err_ = Error::Msg("user " + options_.user +
                           " is root; instances never run as root");
    return;
  }
  uid_ = pw.pw_uid;
  gid_ = pw.pw_gid;
  // The mount point: root's own folder, never one another user could have
  // put in its place.
  ::mkdir(kReleaseMountParent, 0755);
  ::mkdir(kReleaseMount, 0755);
  struct stat parent {};
  struct stat point {};
  mount_point_ =
      ::lstat(kReleaseMountParent, &parent) == 0 && S_ISDIR(parent.st_mode) &&
      parent.st_uid == 0 && (parent.st_mode & 022) == 0 &&
      ::lstat(kReleaseMount, &point) == 0 && S_ISDIR(point.st_mode) &&
      point.st_uid == 0 && (point.st_mode & 022) == 0;
}

ProcessRuntime::~ProcessRuntime() {
  // Fails while instances that outlive the runtime still have leaves in
  // it; the group is left then.
  if (!group_.empty()) ::rmdir(group_.c_str());
}

Result<std::string> ProcessRuntime::MakeLeaf(const InstanceLaunch& launch) {
  std::lock_guard<std::mutex> lock(mu_);
  if (group_.empty()) {
    std::optional<std::string> home = CgroupHome();
    if (!home) {
      return Error::Msg(
          "no cgroup v2 group with the memory and cpu controllers can be "
          "made here");
    }
    const std::string group =
        *home + "/vorn-local-" + std::to_string(::getpid());
    if (::mkdir(group.c_str(), 0755) != 0 && errno != EEXIST) {
      return OsError("mkdir", group, errno);
    }
    if (Error err =
            WriteFile(group + "/cgroup.subtree_control", "+memory +cpu")) {
      ::rmdir(group.c_str());
      return err;
    }
    group_ = group;
  }
  const std::string leaf = group_ + "/" + NamePart(launch.app) + "-" +
                           std::to_string(launch.index) + "-" +
                           std::to_string(++leaves_);
  if (::mkdir(leaf.c_str(), 0755) != 0) return OsError("mkdir", leaf, errno);
  ScopeGuard remove([&leaf] { ::rmdir(leaf.c_str()); });
  const InstanceLimits& l = launch.limits;
  if (Error err = WriteFile(leaf + "/memory.max",
                            l.memory_bytes > 0 ? std::to_string(l.memory_bytes)
                                               : std::string("max"))) {
    return err;
  }
  if (Error err = WriteFile(
          leaf + "/cpu.max",
          (l.cpus > 0 ? std::to_string(l.cpus * 100000) : std::string("max")) +
              " 100000")) {
    return err;
  }
  remove.Dismiss();
  return leaf;
}

Result<std::unique_ptr<RunningInstance>> ProcessRuntime::Start(
    const InstanceLaunch& launch, LineSink sink) {
  const std::string program =
      launch.argv.empty() ? std::string("an instance") : launch.argv[0];
  auto fail = [&program](const std::string& why) {
    return Error::Msg("cannot start " + program + ": " + why);
  };
  if (launch.argv.empty()) return fail("no command line");
  if (program.empty() || program[0] != '/') {
    return fail("the program's path is not absolute");
  }
  if (launch.release_dir.empty()) return fail("no working folder");
  if (launch.port < 0 || launch.port > 65535) {
    return fail("port " + std::to_string(launch.port) + " is out of range");
  }
  for (const std::string& a : launch.argv) {
    if (HasNul(a)) return fail("an argument holds a NUL byte");
  }
  if (HasNul(launch.release_dir))
    return fail("the working folder's name holds a NUL byte");
  if (user_err_) return fail(user_err_.Text());

  std::map<std::string, std::string> env = launch.env;
  env["PORT"] = std::to_string(launch.port);
  env["VORN_APP"] = launch.app;
  env["VORN_VERSION"] = std::to_string(launch.version);
  env["VORN_INSTANCE"] = std::to_string(launch.index);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) {
    if (name.empty() || name.find('=') != std::string::npos || HasNul(name)) {
      return fail("invalid variable name \"" + name + "\"");
    }
    if (HasNul(value)) return fail("variable " + name + " holds a NUL byte");
    env_text.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = launch.argv;
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string leaf;
  if (mode_ == kLimitsCgroup2) {
    Result<std::string> made = MakeLeaf(launch);
    if (!made.ok()) return fail(made.err.Text());
    leaf = made.value;
  }
  ScopeGuard remove_leaf([&leaf] {
    if (!leaf.empty()) RemoveLeaf(leaf);
  });
  const std::string procs = leaf.empty() ? "" : leaf + "/cgroup.procs";

  // The instance's own writable view of its release: an overlay where its
  // mount namespace can take one, else a copy made now.
  bool overlay = false;
  if (!launch.disk_dir.empty()) {
    std::call_once(overlay_checked_, [this, &launch] {
      // Probed beside the instances' folders: <data>/disks.
      overlay_works_ =
          mount_point_ && OverlayWorks(std::filesystem::path(launch.disk_dir)
                                           .parent_path()
                                           .parent_path());
    });
    overlay = overlay_works_;
  }
  Result<InstanceDisk> disk = PrepareInstanceDisk(
      launch.release_dir, launch.disk_dir, overlay, drop_, uid_, gid_);
  if (!disk.ok()) return fail(disk.err.Text());

  ChildPlan plan;
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.dir = disk.value.dir.c_str();
  plan.mount_at = mount_point_ ? kReleaseMount : nullptr;
  plan.overlay =
      disk.value.overlay.empty() ? nullptr : disk.value.overlay.c_str();
  plan.writable = disk.value.writable;
  plan.cgroup_procs = procs.empty() ? nullptr : procs.c_str();
  if (mode_ == kLimitsRlimit && launch.limits.memory_bytes > 0) {
    struct rlimit cur {};
    ::getrlimit(RLIMIT_AS, &cur);
    // An unprivileged vorn-local cannot raise its own hard limit.
    plan.memory = std::min<rlim_t>(launch.limits.memory_bytes, cur.rlim_max);
  }
  plan.drop = drop_;
  plan.uid = uid_;
  plan.gid = gid_;
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 &&
      files.rlim_cur != RLIM_INFINITY) {
    plan.max_fd = static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20));
  }

  int out_r = -1, out_w = -1, err_r = -1, err_w = -1, rep_r = -1, rep_w = -1;
  ScopeGuard close_all([&] {
    for (int* fd : {&out_r, &out_w, &err_r, &err_w, &rep_r, &rep_w}) {
      CloseFd(fd);
    }
  });
  for (auto [r, w] : {std::pair{&out_r, &out_w}, std::pair{&err_r, &err_w},
                      std::pair{&rep_r, &rep_w}}) {
    if (Error err = MakePipe(r, w)) return fail(err.Text());
  }
  plan.out_w = out_w;
  plan.err_w = err_w;
  plan.report_w = rep_w;

  // With every signal blocked the child runs no handler of vorn-local's
  // before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) RunChild(plan);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  CloseFd(&out_w);
  CloseFd(&err_w);
  CloseFd(&rep_w);
  if (pid < 0) return fail(OsError("fork", "", fork_errno).Text());

  // The report pipe ends (closed on exec) once the program runs, or
  // carries the step that failed.
  ChildFailure failure{};
  size_t got = 0;
  while (got < sizeof failure) {
    const ssize_t n = ::read(rep_r, reinterpret_cast<char*>(&failure) + got,
                             sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > 0) {
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (got < sizeof failure)
      return fail("the child ended before its program ran");
    return fail(StepText(failure, launch.release_dir, leaf, options_.user));
  }

  for (int fd : {out_r, err_r}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  auto instance = std::make_unique<ProcessInstance>(pid, out_r, err_r,
                                                    std::move(sink), leaf);
  out_r = -1;  // the instance owns them now
  err_r = -1;
  remove_leaf.Dismiss();  // and the leaf: its reader removes it
  if (Error err = instance->StartReader()) return fail(err.Text());
  return std::unique_ptr<RunningInstance>(std::move(instance));
}

}  // namespace vorn::local
