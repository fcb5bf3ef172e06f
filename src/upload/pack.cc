#include "upload/pack.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/os.h"
#include "base/utf8_ctype.h"

namespace vorn::upload {
namespace {

using vorn::OsError;

// Large enough that system calls cost little next to copying 1 GiB; small
// enough to live on the stack of the one thread.
constexpr size_t kCopyChunk = size_t{64} << 10;
// The writer's block: one write of the archive per copied chunk.
constexpr int kBlockBytes = 64 << 10;

struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// The writer's text, and the system's reason when the writer's text does
// not give it: libarchive says only "Write error" when the disk is full.
vorn::Error ArchiveError(archive* w) {
  const char* text = archive_error_string(w);
  std::string message = text != nullptr ? text : "archive write failed";
  const int errnum = archive_errno(w);
  if (errnum > 0) {
    const std::string reason = ErrnoText(errnum);
    if (message.find(reason) == std::string::npos) message += ": " + reason;
  }
  return vorn::Error::Msg(std::move(message));
}

// Depth first, names in ascending byte order, links not followed; `visit`
// gets every path that is not a directory, with its own metadata. Stops at
// the first error.
template <class Visit>
vorn::Error Walk(const std::string& path, const struct stat& st, Visit& visit) {
  if (!S_ISDIR(st.st_mode)) return visit(path, st);
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return OsError("open", path, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
      continue;
    names.emplace_back(e->d_name);
  }
  const int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0) return OsError("readdirent", path, read_errno);
  // std::string compares as unsigned bytes, which is the order wanted.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string child = path == "/" ? "/" + name : path + "/" + name;
    struct stat child_st;
    if (::lstat(child.c_str(), &child_st) != 0) {
      return OsError("lstat", child, errno);
    }
    if (vorn::Error err = Walk(child, child_st, visit)) return err;
  }
  return vorn::Error();
}

// Entries that hold no file content and must not even be opened: opening a
// socket fails, and opening a device may act on the device.
const char* Unarchivable(mode_t mode) {
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return nullptr;
}

}  // namespace

vorn::Error writeTarContent(struct archive* w, const std::string& openPath,
                            const std::string& tarPath,
                            const std::function<void(int64_t bytes)>& on_data) {
  struct stat st;
  // Looked at before it is opened: what it is decides whether it may be.
  // A path that is not there fails as its opening would have.
  if (::lstat(openPath.c_str(), &st) != 0) {
    return OsError(errno == ENOENT ? "open" : "lstat", openPath, errno);
  }
  if (const char* kind = Unarchivable(st.st_mode)) {
    return vorn::Error::Msg(openPath + ": " + kind + " ignored");
  }
  // A link is opened (to prove that its target can be read) only when the
  // target is a file or a folder; its entry never holds data either way.
  bool open_it = true;
  if (S_ISLNK(st.st_mode)) {
    struct stat target;
    if (::stat(openPath.c_str(), &target) != 0) {
      return OsError("open", openPath, errno);
    }
    open_it = S_ISREG(target.st_mode) || S_ISDIR(target.st_mode);
  }
  // Non-blocking, so that a FIFO opens at once instead of waiting for a
  // writer; nothing is read from anything but a regular file.
  vorn::UniqueFd f(open_it ? ::open(openPath.c_str(), O_RDONLY | O_NONBLOCK |
                                                          O_NOCTTY | O_CLOEXEC)
                           : -1);
  if (open_it && f.get() < 0) return OsError("open", openPath, errno);
  if (S_ISREG(st.st_mode)) {
    // What was opened must be the file that was looked at, not something
    // swapped in since (a FIFO would block the copy, a device never end).
    struct stat opened;
    if (::fstat(f.get(), &opened) != 0)
      return OsError("fstat", openPath, errno);
    if (!S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino ||
        opened.st_dev != st.st_dev) {
      return vorn::Error::Msg("read " + openPath +
                              ": file changed while it was archived");
    }
  }
  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  if (!entry) return vorn::Error::Msg("archive entry: out of memory");
  archive_entry_copy_stat(entry.get(), &st);
  archive_entry_copy_pathname(entry.get(), tarPath.c_str());
  // Whole seconds and no access or change times keep the header plain ustar
  // wherever the name and size allow.
  archive_entry_set_mtime(entry.get(), st.st_mtime, 0);
  archive_entry_unset_atime(entry.get());
  archive_entry_unset_ctime(entry.get());
  archive_entry_unset_birthtime(entry.get());
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlink(openPath.c_str(), target.data(), target.size());
      if (n < 0) return OsError("readlink", openPath, errno);
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    archive_entry_copy_symlink(entry.get(), target.c_str());
  }
  const int64_t size = S_ISREG(st.st_mode) ? st.st_size : 0;
  archive_entry_set_size(entry.get(), size);
  if (archive_write_header(w, entry.get()) < ARCHIVE_WARN) {
    return ArchiveError(w);
  }
  if (size > 0) {
    // The opened file is read as a blocking one from here on.
    int flags = ::fcntl(f.get(), F_GETFL);
    if (flags >= 0) ::fcntl(f.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  char buf[kCopyChunk];
  int64_t left = size;
  while (left > 0) {
    size_t want = static_cast<size_t>(
        std::min<int64_t>(left, static_cast<int64_t>(sizeof buf)));
    ssize_t got = ::read(f.get(), buf, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return OsError("read", openPath, errno);
    }
    if (got == 0) {
      return vorn::Error::Msg("read " + openPath +
                              ": file shrank while it was archived");
    }
    if (archive_write_data(w, buf, static_cast<size_t>(got)) < 0) {
      return ArchiveError(w);
    }
    left -= got;
    if (on_data) on_data(got);
  }
  if (f.Close() != 0) return OsError("close", openPath, errno);
  return vorn::Error();
}

vorn::Error WriteTarTree(int fd, const std::string& workFolder,
                         const PackProgressFn& progress,
                         const SkipNote& skipped) {
  // The writer converts names from the locale's character set to the UTF-8
  // of extended headers. Under a UTF-8 locale names that are UTF-8 go in
  // unchanged, as tar programs expect them; under the plain C locale every
  // name beyond ASCII would be marked as raw bytes, which GNU tar warns about.
  ScopedUtf8Ctype utf8;
  std::unique_ptr<archive, WriterFree> w(archive_write_new());
  if (!w) return vorn::Error::Msg("archive writer: out of memory");
  // Blocks of 64 KiB take a sixth of the writes of the default 10 KiB. The
  // last block is never padded, whatever `fd` is: the archive then holds the
  // same bytes as one written in small blocks to a regular file.
  if (archive_write_set_format_pax_restricted(w.get()) != ARCHIVE_OK ||
      archive_write_add_filter_none(w.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(w.get(), kBlockBytes) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(w.get(), 1) != ARCHIVE_OK ||
      archive_write_open_fd(w.get(), fd) != ARCHIVE_OK) {
    return ArchiveError(w.get());
  }
  // The folder itself is followed when it is a link: it is what the user
  // named, and its vorn.yaml has been read through it.
  struct stat root;
  if (::stat(workFolder.c_str(), &root) != 0) {
    return OsError("stat", workFolder, errno);
  }
  const std::string prefix = workFolder + "/";
  PackProgress done;
  std::function<void(int64_t)> on_data;
  if (progress) {
    on_data = [&](int64_t bytes) {
      done.bytes += bytes;
      progress(done);
    };
  }
  auto visit = [&](const std::string& path, const struct stat& st) {
    const std::string name = path.compare(0, prefix.size(), prefix) == 0
                                 ? path.substr(prefix.size())
                                 : path;
    if (const char* kind = Unarchivable(st.st_mode)) {
      if (skipped) skipped(name, kind);
      return vorn::Error();
    }
    vorn::Error err = writeTarContent(w.get(), path, name, on_data);
    if (err.ok() && progress) {
      ++done.files;
      progress(done);
    }
    return err;
  };
  if (vorn::Error err = Walk(workFolder, root, visit)) return err;
  if (archive_write_close(w.get()) != ARCHIVE_OK) return ArchiveError(w.get());
  return vorn::Error();
}

}  // namespace vorn::upload
