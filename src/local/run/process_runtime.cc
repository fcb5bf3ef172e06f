#include "local/run/process_runtime.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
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
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/os.h"
#include "base/scope_guard.h"
#include "local/run/instance_disk.h"
#include "local/run/line_splitter.h"
#include "local/state/host_ids.h"

namespace vorn::local {
namespace {

// Where an instance of vorn-local as root sees what is its own, in a mount
// namespace of its own: a file system of the namespace mounted over this
// root-owned folder holds the app's release (bound there), its HOME and the
// copies of /etc/passwd and /etc/group. Interpreters open scripts by
// absolute path, so the release needs a path its user can reach.
constexpr char kScratchDir[] = "/run/vorn-local";
constexpr char kPasswdCopy[] = "/run/vorn-local/passwd";
constexpr char kGroupCopy[] = "/run/vorn-local/group";

// The steps of the child between fork and exec; the one that fails is
// reported to Start with its errno.
enum class ChildStep : int {
  kSignals,
  kProcessGroup,
  kCgroup,
  kStdio,
  kChdir,
  kNamespace,
  kScratch,
  kRelease,
  kHome,
  kUsers,
  kProc,
  kUser,
  kNoNewPrivileges,
  kDescriptors,
  kExec,
};

struct ChildFailure {
  int step;
  int err;
  int detail;  // kCgroup: which of the plan's files
};

// Everything the child needs, prepared before fork so that the child only
// makes system calls: no allocation, no lock, nothing that another thread
// of vorn-local might have held at the moment of the fork.
struct ChildPlan {
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;
  static constexpr int kMaxGroups = 8;
  const char* cgroup_procs[kMaxGroups] = {};
  int cgroups = 0;
  // As root: the namespace, its mounts and the app's user.
  bool isolate = false;
  const char* app_dir = nullptr;
  const char* release_at = nullptr;
  // The instance's disk: an overlay to mount at release_at (null: `dir` is
  // bound there), and whether `dir` is the instance's own copy, which it
  // may write.
  const char* overlay = nullptr;
  bool writable = false;
  const char* home = nullptr;
  const char* passwd = nullptr;
  size_t passwd_len = 0;
  const char* group = nullptr;
  size_t group_len = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  int out_w = -1;
  int err_w = -1;
  int report_w = -1;
  int max_fd = 1024;  // where the descriptor walk ends without close_range
};

// Writes all of `text` to a new file `path` (mode 0644); false on failure.
bool WriteNewFile(const char* path, const char* text, size_t len) {
  const int fd =
      ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < len) {
    const ssize_t n = ::write(fd, text + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0;
}

// The instance's view of the machine, made while still root: its release
// read-only at a path of its app's own, a private HOME, the passwd and
// group copies, and a /proc that shows only its user's processes. Returns
// the failed step, or nullopt.
std::optional<ChildStep> Isolate(const ChildPlan& p) {
  constexpr unsigned long kPlain = MS_NOSUID | MS_NODEV;
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return ChildStep::kNamespace;
  }
  if (::mount("tmpfs", kScratchDir, "tmpfs", kPlain, "mode=0755") != 0 ||
      ::mkdir(p.app_dir, 0755) != 0 || ::mkdir(p.release_at, 0755) != 0) {
    return ChildStep::kScratch;
  }
  if (p.overlay != nullptr) {
    if (MountInstanceDisk(p.release_at, p.overlay) != 0) {
      return ChildStep::kRelease;
    }
  } else if (::mount(p.dir, p.release_at, nullptr, MS_BIND | MS_REC, nullptr) !=
                 0 ||
             ::mount(
                 nullptr, p.release_at, nullptr,
                 MS_BIND | MS_REMOUNT | kPlain | (p.writable ? 0 : MS_RDONLY),
                 nullptr) != 0) {
    return ChildStep::kRelease;
  }
  if (::mkdir(p.home, 0700) != 0 || ::chown(p.home, p.uid, p.gid) != 0) {
    return ChildStep::kHome;
  }
  if (!WriteNewFile(kPasswdCopy, p.passwd, p.passwd_len) ||
      !WriteNewFile(kGroupCopy, p.group, p.group_len) ||
      ::mount(kPasswdCopy, "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(kGroupCopy, "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
    return ChildStep::kUsers;
  }
  if (::mount("proc", "/proc", "proc", kPlain | MS_NOEXEC,
              "hidepid=invisible") != 0) {
    return ChildStep::kProc;
  }
  if (::chdir(p.release_at) != 0) return ChildStep::kChdir;
  return std::nullopt;
}

[[noreturn]] void RunChild(const ChildPlan& p) {
  auto fail = [&p](ChildStep step, int detail = 0) {
    const ChildFailure f{static_cast<int>(step), errno, detail};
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

  // Joined while still privileged (the groups' files belong to
  // vorn-local), before anything the limits should count.
  for (int i = 0; i < p.cgroups; ++i) {
    const int fd = ::open(p.cgroup_procs[i], O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, "0", 1) != 1) fail(ChildStep::kCgroup, i);
    ::close(fd);
  }

  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(p.out_w, 1) < 0 ||
      ::dup2(p.err_w, 2) < 0) {
    fail(ChildStep::kStdio);
  }

  if (::chdir(p.dir) != 0) fail(ChildStep::kChdir);
  if (p.isolate) {
    if (std::optional<ChildStep> failed = Isolate(p)) fail(*failed);
    // Raw system calls: the C library's wrappers would try to change the
    // ids of every thread of vorn-local, of which only this one exists
    // here.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
        ::syscall(SYS_setresgid, p.gid, p.gid, p.gid) != 0 ||
        ::syscall(SYS_setresuid, p.uid, p.uid, p.uid) != 0) {
      fail(ChildStep::kUser);
    }
    // No set-user-id program gives it back what it just gave up.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
      fail(ChildStep::kNoNewPrivileges);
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

// The instance leaders this process has started and not yet reaped. The
// process's children are a fact of the whole process, not of one runtime,
// so this is the one place that knows them: every other child of a
// subreaper vorn-local is an orphan that came back from an instance.
struct Leaders {
  std::mutex mu;  // guards pids, and is held around fork
  std::set<pid_t> pids;
};
Leaders& LiveLeaders() {
  static Leaders leaders;
  return leaders;
}

void Forget(pid_t leader) {
  Leaders& l = LiveLeaders();
  std::lock_guard<std::mutex> lock(l.mu);
  l.pids.erase(leader);
}

// This process's children, from the parent field of every /proc/<pid>/stat.
std::vector<pid_t> OwnChildren() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    Result<std::string> stat = ReadWholeFile(e.path().string() + "/stat");
    if (!stat.ok()) continue;
    const size_t close = stat.value.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.value.c_str() + close + 1, " %c %d", &state,
                    &parent) == 2 &&
        parent == self) {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

// Where vorn-local is a subreaper (it has no cgroups to hold instances):
// ends the orphans that came back from instance `index` of `app` (their
// environment still names it), and reaps every orphan that has ended, so
// that none stays a zombie. What an orphan starts comes back in turn, so
// this goes round until nothing of the instance is left.
void EndOrphansOf(const std::string& app, int64_t index) {
  const std::string mark_app = "VORN_APP=" + app + std::string(1, '\0');
  const std::string mark_index =
      "VORN_INSTANCE=" + std::to_string(index) + std::string(1, '\0');
  Leaders& l = LiveLeaders();
  for (int round = 0; round < 8; ++round) {
    bool ended_one = false;
    std::lock_guard<std::mutex> lock(l.mu);
    for (pid_t pid : OwnChildren()) {
      if (l.pids.count(pid) != 0) continue;
      Result<std::string> env =
          ReadWholeFile("/proc/" + std::to_string(pid) + "/environ");
      std::string text(1, '\0');
      if (env.ok()) text += env.value;
      if (text.find(std::string(1, '\0') + mark_app) != std::string::npos &&
          text.find(std::string(1, '\0') + mark_index) != std::string::npos) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        ended_one = true;
        continue;
      }
      ::waitpid(pid, nullptr, WNOHANG);  // an orphan that ended by itself
    }
    if (!ended_one) return;
  }
}

int StatusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return 255;
}

class ProcessInstance : public RunningInstance {
 public:
  ProcessInstance(pid_t pid, int out, int err, LineSink sink,
                  std::unique_ptr<InstanceCgroup> cgroup, std::string note,
                  std::optional<std::pair<std::string, int64_t>> orphans_of)
      : pid_(pid),
        pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
        out_(out),
        err_(err),
        sink_(std::move(sink)),
        note_(std::move(note)),
        orphans_of_(std::move(orphans_of)),
        cgroup_(std::move(cgroup)) {}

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
      Forget(pid_);
      if (cgroup_) cgroup_->KillAll();
      cgroup_.reset();
      if (orphans_of_) EndOrphansOf(orphans_of_->first, orphans_of_->second);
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
    return "pid " + std::to_string(pid_) + (note_.empty() ? "" : ", " + note_);
  }
  std::string EndCause() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return cause_;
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
      // Also what left the process group (a new session, a double fork)
      // but not the cgroups, which it cannot leave.
      if (cgroup_) cgroup_->KillAll();
      for (;;) {
        const pid_t w = ::waitpid(pid_, &wstatus, 0);
        if (w == pid_) reaped = true;
        if (w >= 0 || errno != EINTR) break;
      }
      reaped_ = true;
    }
    Forget(pid_);
    if (orphans_of_) EndOrphansOf(orphans_of_->first, orphans_of_->second);
    DrainAvailable();
    for (int i = 0; i < 2; ++i) {
      split_[i].Finish(
          [this, i](std::string_view line) { Deliver(i == 1, line); });
    }
    std::string cause;
    if (cgroup_ && cgroup_->OomKills() > 0) {
      cause = "killed by the memory limit (" +
              MemoryText(cgroup_->memory_limit()) + ")";
    }
    cgroup_.reset();

    std::lock_guard<std::mutex> lock(mu_);
    status_ = reaped ? StatusOf(wstatus) : 255;
    cause_ = std::move(cause);
    cv_.notify_all();
  }

  const pid_t pid_;
  UniqueFd pidfd_;  // -1 where the kernel has no pidfd_open
  UniqueFd out_;
  UniqueFd err_;
  const LineSink sink_;
  const std::string note_;  // what Describe adds: limits that are missing
  // The app and index whose orphans end with it, where vorn-local is a
  // subreaper; nullopt as root.
  const std::optional<std::pair<std::string, int64_t>> orphans_of_;
  // The instance's cgroups (null without); the reader's alone once it runs.
  std::unique_ptr<InstanceCgroup> cgroup_;

  // The reader's own state.
  LineSplitter split_[2];
  bool open_[2] = {true, true};

  mutable std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  bool reaped_ = false;
  std::optional<int> status_;
  std::string cause_;

  std::thread reader_;  // last: starts once everything else is set
};

// What a child's step that failed was doing.
struct StepContext {
  std::string dir;
  std::string release_at;
  std::vector<std::string> cgroup_procs;
  std::string user;
};

// The text of a child's failed step.
std::string StepText(const ChildFailure& f, const StepContext& c) {
  std::string what;
  switch (static_cast<ChildStep>(f.step)) {
    case ChildStep::kSignals:
      what = "reset signals";
      break;
    case ChildStep::kProcessGroup:
      what = "make a process group";
      break;
    case ChildStep::kCgroup: {
      const size_t i = static_cast<size_t>(f.detail);
      what = "join cgroup " +
             (i < c.cgroup_procs.size() ? c.cgroup_procs[i] : std::string());
      break;
    }
    case ChildStep::kStdio:
      what = "set up standard input and output";
      break;
    case ChildStep::kChdir:
      what = "chdir " + c.dir;
      break;
    case ChildStep::kNamespace:
      what = "make a mount namespace";
      break;
    case ChildStep::kScratch:
      what = std::string("mount a file system of its own at ") + kScratchDir;
      break;
    case ChildStep::kRelease:
      what = "mount the release at " + c.release_at;
      break;
    case ChildStep::kHome:
      what = "make its home folder";
      break;
    case ChildStep::kUsers:
      what = "bind copies of /etc/passwd and /etc/group";
      break;
    case ChildStep::kProc:
      what = "mount /proc with hidepid=invisible";
      break;
    case ChildStep::kUser:
      what = "become user " + c.user;
      break;
    case ChildStep::kNoNewPrivileges:
      what = "give up new privileges";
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

// The lines of an account data base (/etc/passwd, /etc/group) but those
// that name `name` or have `id` in their third field, then `entry`.
std::string WithEntry(const std::string& text, const std::string& name,
                      uint32_t id, const std::string& entry) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t c1 = line.find(':');
    const size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
    const size_t c3 = c2 == std::string::npos ? c2 : line.find(':', c2 + 1);
    if (line.substr(0, c1) == name ||
        (c3 != std::string::npos &&
         line.substr(c2 + 1, c3 - c2 - 1) == std::to_string(id))) {
      continue;
    }
    out += line + "\n";
  }
  return out + entry + "\n";
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string::npos; }

}  // namespace

std::string ReleaseMountPoint(const std::string& app) {
  return std::string(kScratchDir) + "/" + NamePart(app) + "/release";
}

ProcessRuntime::ProcessRuntime(ProcessRuntimeOptions o)
    : options_(std::move(o)),
      home_(options_.cgroups != nullptr ? *options_.cgroups
                                        : MachineCgroupHome()),
      scope_(options_.cgroup_scope.empty()
                 ? "vorn-local-" + std::to_string(::getpid())
                 : options_.cgroup_scope),
      root_(::geteuid() == 0) {
  if (!root_) {
    // What an instance daemonises comes back to vorn-local instead of
    // leaving for init, so that it ends with its instance even where no
    // cgroup holds it (EndOrphansOf).
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    return;
  }
  // The folder the namespaces mount over: root's own, never one another
  // user could have put in its place.
  ::mkdir(kScratchDir, 0755);
  struct stat st {};
  if (::lstat(kScratchDir, &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != 0 || (st.st_mode & 022) != 0) {
    setup_err_ = std::string(kScratchDir) +
                 " is not a folder of root's that only root may change";
  }
}

int ProcessRuntime::EndLeftoverGroups() {
  const std::vector<std::string> names = GroupsOfScope(home_, scope_);
  for (const std::string& name : names) {
    // Destroying it removes the groups, once empty.
    InstanceCgroup::Existing(home_, scope_, name)->KillAll();
  }
  return static_cast<int>(names.size());
}

ProcessRuntime::~ProcessRuntime() {
  // Fails while instances that outlive the runtime still have groups in
  // it; the scope is left then.
  for (const std::string& dir : scope_folders()) ::rmdir(dir.c_str());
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
  if (root_ && !setup_err_.empty()) return fail(setup_err_);

  // The app's user: as root one of its own, else vorn-local's.
  const std::string user_name = HostUserName(launch.app);
  uint32_t id = 0;
  if (root_) {
    if (!options_.host_id_of) return fail("no user for app " + launch.app);
    Result<uint32_t> found = options_.host_id_of(launch.app);
    if (!found.ok()) {
      return fail("no user for app " + launch.app + ": " + found.err.Text());
    }
    if (found.value == 0) return fail("no user for app " + launch.app);
    id = found.value;
  }

  // Its cgroups: as root they must be had; else without them it runs
  // unlimited and says so.
  std::unique_ptr<InstanceCgroup> cgroup;
  std::string note;
  if (home_.mode == kLimitsNone) {
    if (root_) return fail("set up cgroups: " + home_.why_none);
    note = "no limits: " + home_.why_none;
  } else {
    uint64_t seq = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      seq = ++groups_;
    }
    Result<std::unique_ptr<InstanceCgroup>> made = InstanceCgroup::Make(
        home_, scope_, InstanceCgroupName(launch.app, launch.index, seq),
        launch.limits);
    if (!made.ok()) {
      if (root_) return fail("set up cgroups: " + made.err.Text());
      note = "no limits: " + made.err.Text();
    } else {
      cgroup = std::move(made.value);
    }
  }
  if (cgroup && cgroup->procs_files().size() >
                    static_cast<size_t>(ChildPlan::kMaxGroups)) {
    return fail("set up cgroups: too many controllers");
  }

  const std::string release_at = ReleaseMountPoint(launch.app);
  const std::string app_dir = release_at.substr(0, release_at.rfind('/'));
  const std::string home = app_dir + "/home";
  std::string passwd;
  std::string group;
  std::map<std::string, std::string> env = LaunchEnvironment(launch);
  if (root_) {
    Result<std::string> host_passwd = ReadWholeFile("/etc/passwd");
    Result<std::string> host_group = ReadWholeFile("/etc/group");
    if (!host_passwd.ok()) return fail(host_passwd.err.Text());
    if (!host_group.ok()) return fail(host_group.err.Text());
    const std::string ids = std::to_string(id) + ":" + std::to_string(id);
    passwd = WithEntry(host_passwd.value, user_name, id,
                       user_name + ":x:" + ids + ":vorn-local app " +
                           launch.app + ":" + home + ":/usr/sbin/nologin");
    group = WithEntry(host_group.value, user_name, id,
                      user_name + ":x:" + std::to_string(id) + ":");
    env["HOME"] = home;
    env["USER"] = user_name;
    env["LOGNAME"] = user_name;
  } else {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* self = nullptr;
    ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &self);
    if (self != nullptr) {
      env["HOME"] = self->pw_dir;
      env["USER"] = self->pw_name;
      env["LOGNAME"] = self->pw_name;
    }
  }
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

  // The instance's own writable view of its release: an overlay where its
  // mount namespace can take one, else a copy made now.
  bool overlay = false;
  if (root_ && !launch.disk_dir.empty()) {
    std::call_once(overlay_checked_, [this, &launch] {
      // Probed beside the instances' folders: <data>/disks.
      overlay_works_ = OverlayWorks(
          std::filesystem::path(launch.disk_dir).parent_path().parent_path());
    });
    overlay = overlay_works_;
  }
  Result<InstanceDisk> disk = PrepareInstanceDisk(
      launch.release_dir, launch.disk_dir, overlay, root_, id, id);
  if (!disk.ok()) return fail(disk.err.Text());

  StepContext context;
  context.dir = launch.release_dir;
  context.release_at = release_at;
  context.user = user_name + " (uid " + std::to_string(id) + ")";
  ChildPlan plan;
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.dir = disk.value.dir.c_str();
  plan.overlay =
      disk.value.overlay.empty() ? nullptr : disk.value.overlay.c_str();
  plan.writable = disk.value.writable;
  if (cgroup) {
    context.cgroup_procs = cgroup->procs_files();
    for (const std::string& procs : context.cgroup_procs) {
      plan.cgroup_procs[plan.cgroups++] = procs.c_str();
    }
  }
  plan.isolate = root_;
  plan.app_dir = app_dir.c_str();
  plan.release_at = release_at.c_str();
  plan.home = home.c_str();
  plan.passwd = passwd.data();
  plan.passwd_len = passwd.size();
  plan.group = group.data();
  plan.group_len = group.size();
  plan.uid = id;
  plan.gid = id;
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
  pid_t pid = -1;
  int fork_errno = 0;
  {
    // Registered before any end of it can be looked for.
    Leaders& leaders = LiveLeaders();
    std::lock_guard<std::mutex> lock(leaders.mu);
    pid = ::fork();
    if (pid == 0) RunChild(plan);
    fork_errno = errno;
    if (pid > 0) leaders.pids.insert(pid);
  }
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
    Forget(pid);
    if (got < sizeof failure)
      return fail("the child ended before its program ran");
    return fail(StepText(failure, context));
  }

  for (int fd : {out_r, err_r}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  std::optional<std::pair<std::string, int64_t>> orphans_of;
  if (!root_) orphans_of.emplace(launch.app, launch.index);
  auto instance = std::make_unique<ProcessInstance>(
      pid, out_r, err_r, std::move(sink), std::move(cgroup), std::move(note),
      std::move(orphans_of));
  out_r = -1;  // the instance owns them now, and the cgroups
  err_r = -1;
  if (Error err = instance->StartReader()) return fail(err.Text());
  return std::unique_ptr<RunningInstance>(std::move(instance));
}

}  // namespace vorn::local
