// Packing a source folder into an uncompressed tar archive: the walk of the
// tree and the tar writer (libarchive). What is packed is what the upload
// client then sends; the temporary file, its removal and the texts shown to
// the user belong to the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

struct archive;

namespace vorn::upload {

/// How far a packing has got: the entries stored completely and the bytes
/// of file content written, the entry being stored included.
struct PackProgress {
  int64_t files = 0;
  int64_t bytes = 0;
};
/// Called on the packing thread; it must not throw.
using PackProgressFn = std::function<void(const PackProgress&)>;

/// Appends one entry to the tar writer `w`: the file at `openPath` stored
/// under `tarPath` with its own metadata (links not followed) and, for a
/// regular file, its bytes. The file is opened for reading without
/// blocking, which proves that it (or a link's file or folder) can be read;
/// a link whose target is missing is an error. A link is stored as a link
/// without data, a FIFO as an entry without data. Sockets and devices are
/// never opened: they fail with "<openPath>: socket ignored" (or
/// "character device", "block device"). A regular file swapped for
/// something else between the look and the opening fails as well.
/// `on_data` (may be empty) gets the size of each piece of file content
/// once the writer has taken it.
vorn::Error writeTarContent(
    struct archive* w, const std::string& openPath, const std::string& tarPath,
    const std::function<void(int64_t bytes)>& on_data = nullptr);

/// Told about each entry the archive leaves out: its name in the archive
/// and what it is ("socket", "character device", "block device").
using SkipNote = std::function<void(const std::string& name, const char* what)>;

/// Writes the tar archive of the tree under `workFolder` (absolute, clean)
/// to `fd`, which stays open and is owned by the caller: every entry that is
/// not a directory, depth first in ascending byte order of names, named
/// relative to `workFolder`. The archive ends right after its end-of-archive
/// blocks, unpadded, whatever `fd` is (a file, a pipe); it is written in
/// 64 KiB blocks. Sockets and devices are left out, as tar does,
/// each reported to `skipped` (when set). The error is the first failure of
/// the walk, of an entry or of ending the archive; the bytes written before
/// it stay. `progress` (may be empty) is told after each piece of content
/// and after each entry.
vorn::Error WriteTarTree(int fd, const std::string& workFolder,
                         const PackProgressFn& progress = nullptr,
                         const SkipNote& skipped = {});

}  // namespace vorn::upload
