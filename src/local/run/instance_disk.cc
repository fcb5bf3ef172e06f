/*
 * Gives each start of an instance a view of its release to write in, either as mount options for
 * an overlay on top of the release or as a full copy. PrepareInstanceDisk only arranges folders
 * and builds the option text; the overlay is mounted later, by MountInstanceDisk in the forked
 * child's own mount namespace. OverlayWorks runs that same mount with the same kind of options, so
 * its answer can decide which view to prepare.
 */
#include "local/run/instance_disk.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace vorn::local {
namespace {

namespace fs = std::filesystem;

// The overlay's options list paths between commas and colons: a path with
// either (or a backslash) cannot be named there.
bool NameableInOptions(const std::string& path) {
  return path.find_first_of(",:\\") == std::string::npos;
}

// The kernel wants upperdir and workdir on one file system, which holds here because the callers
// make them siblings in one folder.
std::string OverlayOptions(const std::string& lower, const std::string& upper,
                           const std::string& work) {
  return "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
}

// A missing folder is no error to remove_all, so a first start works too; parents are made as
// needed.
Error Fresh(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return Error::Msg("remove " + dir.string() + ": " + ec.message());
  fs::create_directories(dir, ec);
  if (ec) return Error::Msg("make " + dir.string() + ": " + ec.message());
  return Error();
}

// Gives `root` and everything under it to uid:gid, links themselves and
// not what they point to.
Error GiveTo(const fs::path& root, uid_t uid, gid_t gid) {
  // The walk below yields only what is inside `root`, so `root` itself is handed over first.
  if (::lchown(root.c_str(), uid, gid) != 0) {
    return Error::Msg("chown " + root.string());
  }
  // A failing step turns the iterator into the end iterator, so `ec` is checked again after the
  // loop to tell a broken walk from a finished one.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (::lchown(it->path().c_str(), uid, gid) != 0) {
      return Error::Msg("chown " + it->path().string());
    }
  }
  if (ec) return Error::Msg("walk " + root.string() + ": " + ec.message());
  return Error();
}

}  // namespace

bool OverlayWorks(const std::string& root) {
  if (::geteuid() != 0) return false;
  const fs::path probe = fs::path(root) / ".overlay-probe";
  const fs::path lower = probe / "lower";
  const fs::path upper = probe / "upper";
  const fs::path work = probe / "work";
  const fs::path merged = probe / "merged";
  bool made = NameableInOptions(probe.string());
  // An Error is true when it holds a failure; after the first one, && skips the remaining folders
  // and no child is forked.
  for (const fs::path& dir : {lower, upper, work, merged}) {
    made = made && !Fresh(dir);
  }
  const std::string options =
      OverlayOptions(lower.string(), upper.string(), work.string());
  bool works = false;
  if (made) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The mount lives and dies with this child's namespace.
      const bool ok =
          ::unshare(CLONE_NEWNS) == 0 &&
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          MountInstanceDisk(merged.c_str(), options.c_str()) == 0;
      ::_exit(ok ? 0 : 1);
    }
    // If fork failed, `pid` is -1, the wait is skipped and the answer is false, as it is for a
    // child ended by a signal.
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    works = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  std::error_code ec;
  fs::remove_all(probe, ec);
  return works;
}

Result<InstanceDisk> PrepareInstanceDisk(const std::string& release_dir,
                                         const std::string& disk_dir,
                                         bool overlay, bool chown, uid_t uid,
                                         gid_t gid) {
  InstanceDisk disk;
  disk.dir = release_dir;
  if (disk_dir.empty()) return disk;
  const fs::path own(disk_dir);
  // What the last start left goes first, whichever kind it was.
  for (const char* part : {"upper", "work", "copy"}) {
    std::error_code ec;
    fs::remove_all(own / part, ec);
    if (ec) {
      return Error::Msg("remove " + (own / part).string() + ": " +
                        ec.message());
    }
  }
  // A path that cannot be named in the options falls through to the copy, even where overlays
  // work.
  if (overlay && NameableInOptions(release_dir) &&
      NameableInOptions(disk_dir)) {
    for (const char* part : {"upper", "work"}) {
      if (Error err = Fresh(own / part)) return err;
    }
    // The instance's user writes the merged view's top folder, which is
    // the upper one.
    if (chown && ::lchown((own / "upper").c_str(), uid, gid) != 0) {
      return Error::Msg("chown " + (own / "upper").string());
    }
    // `dir` stays the release and `writable` false: writes land in upper/ once the overlay is
    // mounted.
    disk.overlay = OverlayOptions(release_dir, (own / "upper").string(),
                                  (own / "work").string());
    return disk;
  }
  const fs::path copy = own / "copy";
  std::error_code ec;
  fs::create_directories(own, ec);
  if (!ec) {
    // copy/ was removed above, so nothing old mixes in. Links are copied as links: main.py ->
    // app.py then points to the copy's own app.py.
    fs::copy(release_dir, copy,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  }
  if (ec) {
    return Error::Msg("copy " + release_dir + " to " + copy.string() + ": " +
                      ec.message());
  }
  if (chown) {
    if (Error err = GiveTo(copy, uid, gid)) return err;
  }
  disk.dir = copy.string();
  disk.writable = true;
  return disk;
}

int MountInstanceDisk(const char* at, const char* options) {
  return ::mount("overlay", at, "overlay", MS_NOSUID | MS_NODEV, options);
}

}  // namespace vorn::local
