// Releases: the folder an uploaded source archive is unpacked into, which
// the build checks and the instances of its version run from. The archive
// comes from a user, so unpacking treats every entry as hostile: nothing it
// says can make vorn-local write outside the release folder.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace vorn::local {

/// What an archive may hold at most.
struct UnpackLimits {
  /// File content of all entries together.
  uint64_t max_bytes = 1ull << 30;
  /// Entries of every kind, folders and links included.
  uint64_t max_entries = 500000;
  /// File content of one entry.
  uint64_t max_entry_bytes = 1ull << 30;
};

/// The user a release belongs to: its app's (when vorn-local is root).
struct ReleaseOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

/// What an unpacking made. Folders count once each, whether the archive
/// named them or only the entries inside them; hard and symbolic links both
/// count as links; bytes are what counts toward max_bytes (files at their
/// full size, hard links at their target's).
struct UnpackStats {
  uint64_t files = 0;
  uint64_t dirs = 0;
  uint64_t links = 0;
  uint64_t bytes = 0;
};

/// Unpacks the tar archive at `archive` into the folder `dest`, which must
/// not exist yet; its parent must. `dest` is made with mode 0700.
///
/// Entry names are taken relative to `dest` after any leading "./": an
/// absolute name, a ".." segment or a name that is empty once stripped is
/// refused (an entry "./" for the folder itself is passed over). Only
/// regular files, folders, symbolic links and hard links are made;
/// devices, FIFOs and sockets are refused. A symbolic link must have a
/// relative target that stays inside the release: its ".." segments come
/// first and climb no higher than the release folder, so that no link,
/// even through other links, leads out of it. A hard link must name a
/// regular file unpacked earlier. Nothing is written through a link: each
/// entry is made inside the folders this unpacking made itself. A name
/// given twice is refused (but for a folder named again), so nothing made
/// is ever replaced. Files get mode 0700 when the archive gives their
/// owner the execute bit, else 0600; folders 0700; the archive's owners
/// and times are not kept: with `owner`, everything made (`dest` too)
/// belongs to it, else to vorn-local's user.
///
/// The limit of all entries together counts each file at its full size,
/// the holes of a sparse entry included, and a hard link at the size of
/// its target: what the release holds for a reader or a copy.
///
/// `cancel` (may be null) is polled before each entry and each block of
/// data; once it is true the unpacking ends with the error "cancelled".
///
/// On any error `dest` is removed again, whole, without following a link,
/// unless it existed before the call; the error names the entry and the
/// reason: `entry "../x": leads outside the release`. Reentrant: calls on
/// different threads may run side by side for different `dest`s. The work
/// is linear in the size of the archive.
vorn::Result<UnpackStats> UnpackRelease(
    const std::string& archive, const std::string& dest,
    const UnpackLimits& limits, const std::atomic<bool>* cancel,
    const std::optional<ReleaseOwner>& owner = std::nullopt);

/// Removes the tree at `path` without following any link in it: a link is
/// removed, never what it points to; `path` itself, when a link, is removed
/// as a link. A missing `path` is no error. Uses a bounded number of file
/// descriptors however deep the tree is.
vorn::Error RemoveTree(const std::string& path);

}  // namespace vorn::local
