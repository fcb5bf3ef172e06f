// A disk of an instance's own: each start of a process instance works in a
// writable view of its release, made afresh and thrown away at the next
// start, so that an app may write its working folder (an sqlite database,
// say) without changing the release that other instances share.
//
// Where the process runtime gives its instances a mount namespace (as
// root), the view is an overlay mounted there: the release below, the
// instance's changes in upper/ and work/ of its own folder. Where an
// overlay cannot be mounted, the release is copied into copy/ of that
// folder before the start, which waits for it.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace vorn::local {

/// What one start works in.
struct InstanceDisk {
  /// The folder to work in (or to bind at the instance's mount point): the
  /// copy, or the release itself when an overlay stands in or there is no
  /// disk folder.
  std::string dir;
  /// The overlay's mount options, for MountInstanceDisk; empty when none.
  std::string overlay;
  /// Whether `dir` is the instance's own (a copy it may write).
  bool writable = false;
};

/// Whether an overlay can be mounted in a mount namespace of its own with
/// its upper folder under `root` (tried once in a child process, leaving
/// nothing behind). Only root can; false elsewhere.
bool OverlayWorks(const std::string& root);

/// Prepares the disk of one start of the release `release_dir` in the
/// instance's folder `disk_dir`, throwing away what the last start left:
/// with `overlay`, empty upper/ and work/ folders and the options to mount
/// them; without, a copy of the release in copy/. The instance's own files
/// belong to `uid`:`gid` when `chown`. `disk_dir` empty: the release as it
/// is. The error names the step and the path.
Result<InstanceDisk> PrepareInstanceDisk(const std::string& release_dir,
                                         const std::string& disk_dir,
                                         bool overlay, bool chown, uid_t uid,
                                         gid_t gid);

/// Mounts the overlay `options` (InstanceDisk::overlay) at `at`, in the
/// calling process's mount namespace: the one system call of a child
/// between fork and exec. 0, or -1 with errno set.
int MountInstanceDisk(const char* at, const char* options);

}  // namespace vorn::local
