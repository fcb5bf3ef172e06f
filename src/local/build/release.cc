#include "local/build/release.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/os.h"
#include "base/utf8_ctype.h"

namespace vorn::local {
namespace {

using vorn::Error;
using vorn::OsError;

// A descriptor that closes itself, and that can be handed on.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  /// Closes it now; close's result (0 when there was none).
  int Close() { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }

 private:
  int fd_;
};

// A release is its app's alone: nothing in it is open to other users.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kProgramMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr int kDirOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// A name as it goes into an error text: quoted, with quotes, backslashes
// and control bytes escaped so that a hostile name cannot forge log lines.
std::string Quoted(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string ErrnoText(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty()) {
    text[0] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// The segments of an entry's name inside the release, or the reason it
// has none. "." segments and repeated slashes drop out, so "./a//b/" is
// {"a", "b"}.
struct CleanName {
  std::vector<std::string> segments;
  const char* refused = nullptr;
};

CleanName Clean(std::string_view raw) {
  CleanName out;
  if (!raw.empty() && raw.front() == '/') {
    out.refused = "absolute name";
    return out;
  }
  size_t pos = 0;
  while (pos <= raw.size()) {
    size_t end = raw.find('/', pos);
    if (end == std::string_view::npos) end = raw.size();
    const std::string_view seg = raw.substr(pos, end - pos);
    pos = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      out.refused = "leads outside the release";
      out.segments.clear();
      return out;
    }
    out.segments.emplace_back(seg);
  }
  return out;
}

std::string Join(const std::vector<std::string>& segments, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  return out;
}

// Why the target of a symbolic link at depth `depth` (the number of folders
// between the release folder and the link) may lead outside, or null when
// it cannot. Only leading ".." segments are allowed: they climb through the
// folders that hold the link, which are real folders made by the unpacking.
// A ".." after a name could climb out of what a link named there resolves
// to ("s/.." with s -> "."), so it is refused even where the text alone
// would stay inside.
const char* LinkTargetRefusal(std::string_view target, size_t depth) {
  if (target.empty()) return "link without a target";
  if (target.front() == '/') return "link to an absolute path";
  size_t climbs = 0;
  bool named = false;
  size_t pos = 0;
  while (pos <= target.size()) {
    size_t end = target.find('/', pos);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view seg = target.substr(pos, end - pos);
    pos = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg != "..") {
      named = true;
      continue;
    }
    if (named) return "link with \"..\" after a name in its target";
    if (++climbs > depth) return "link leads outside the release";
  }
  return nullptr;
}

class Unpacker {
 public:
  Unpacker(int root, const UnpackLimits& limits,
           const std::optional<ReleaseOwner>& owner,
           const std::atomic<bool>* cancel)
      : root_(root), limits_(limits), owner_(owner), cancel_(cancel) {}

  Error Run(archive* a);
  const UnpackStats& stats() const { return stats_; }

 private:
  bool Cancelled() const {
    return cancel_ != nullptr && cancel_->load(std::memory_order_relaxed);
  }
  Error Fail(const std::string& reason) const {
    return Error::Msg("entry " + Quoted(raw_) + ": " + reason);
  }
  Error FailErrno(const char* op, int errnum) const {
    return Fail(std::string(op) + ": " + ErrnoText(errnum));
  }

  Error Entry(archive* a, archive_entry* e);
  // The folder that holds the entry with `segments`, made where missing;
  // the descriptor stays valid until the next call.
  Result<int> Parent(const std::vector<std::string>& segments);
  Error Folder(int parent, const std::string& name);
  Error File(archive* a, archive_entry* e, int parent, const std::string& name,
             const std::string& clean);
  Error HardLink(const char* target, int parent, const std::string& name);

  // Gives what was made at `name` in `dir` (or `fd` itself when `name` is
  // null) to the release's owner, if it has one.
  Error Own(int fd, const char* name);
  // Counts `bytes` more toward the limit of all entries together.
  Error Charge(uint64_t bytes);

  const int root_;
  const UnpackLimits limits_;
  const std::optional<ReleaseOwner> owner_;
  const std::atomic<bool>* const cancel_;
  UnpackStats stats_;
  uint64_t entries_ = 0;
  // The name of the entry being unpacked, as the archive spells it.
  std::string raw_;
  // The last folder looked up: entries of one folder come together, so
  // most look-ups are this one and cost no system call.
  std::string cached_path_;
  Fd cached_fd_;
  // Regular files made so far, the only targets a hard link may have, and
  // their sizes.
  std::unordered_map<std::string, uint64_t> files_;
};

Error Unpacker::Own(int fd, const char* name) {
  if (!owner_) return Error();
  const int r = name == nullptr ? ::fchown(fd, owner_->uid, owner_->gid)
                                : ::fchownat(fd, name, owner_->uid, owner_->gid,
                                             AT_SYMLINK_NOFOLLOW);
  return r == 0 ? Error() : FailErrno("chown", errno);
}

Error Unpacker::Charge(uint64_t bytes) {
  if (bytes > limits_.max_bytes - stats_.bytes) {
    return Fail("more than " + std::to_string(limits_.max_bytes) +
                " bytes of files in all");
  }
  stats_.bytes += bytes;
  return Error();
}

Result<int> Unpacker::Parent(const std::vector<std::string>& segments) {
  const size_t depth = segments.size() - 1;
  if (depth == 0) return root_;
  const std::string path = Join(segments, depth);
  if (cached_fd_.get() >= 0 && path == cached_path_) return cached_fd_.get();
  cached_fd_.Close();
  // One component at a time, never following a link, so that a link made
  // by an earlier entry cannot carry a later one out of the release.
  int cur = root_;
  Fd owned;
  for (size_t i = 0; i < depth; ++i) {
    const std::string& seg = segments[i];
    int next = ::openat(cur, seg.c_str(), kDirOpen);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(cur, seg.c_str(), kDirMode) != 0) {
        return FailErrno("make folder", errno);
      }
      next = ::openat(cur, seg.c_str(), kDirOpen);
      // The umask must not decide a release's modes.
      if (next >= 0 && ::fchmod(next, kDirMode) != 0) {
        const int err = errno;
        ::close(next);
        return FailErrno("chmod", err);
      }
      if (next >= 0) {
        if (Error err = Own(next, nullptr)) {
          ::close(next);
          return err;
        }
      }
      if (next >= 0) ++stats_.dirs;
    }
    if (next < 0) {
      const int err = errno;
      const std::string so_far = Join(segments, i + 1);
      struct stat st;
      if ((err == ELOOP || err == ENOTDIR) &&
          ::fstatat(cur, seg.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return Fail(S_ISLNK(st.st_mode)
                        ? "goes through the link " + Quoted(so_far)
                        : Quoted(so_far) + " is not a folder");
      }
      return Fail("open folder " + Quoted(so_far) + ": " + ErrnoText(err));
    }
    owned = Fd(next);
    cur = next;
  }
  cached_path_ = path;
  cached_fd_ = std::move(owned);
  return cached_fd_.get();
}

Error Unpacker::Folder(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), kDirMode) != 0) {
    const int err = errno;
    struct stat st;
    // A folder named again, or named after entries inside it made it.
    if (err == EEXIST &&
        ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      return Error();
    }
    if (err == EEXIST) return Fail("given twice");
    return FailErrno("make folder", err);
  }
  Fd fd(::openat(parent, name.c_str(), kDirOpen));
  if (fd.get() < 0) return FailErrno("open folder", errno);
  if (::fchmod(fd.get(), kDirMode) != 0) return FailErrno("chmod", errno);
  if (Error err = Own(fd.get(), nullptr)) return err;
  ++stats_.dirs;
  return Error();
}

Error Unpacker::File(archive* a, archive_entry* e, int parent,
                     const std::string& name, const std::string& clean) {
  const int64_t declared = archive_entry_size(e);
  const uint64_t size = declared > 0 ? static_cast<uint64_t>(declared) : 0;
  const std::string entry_limit =
      "larger than " + std::to_string(limits_.max_entry_bytes) + " bytes";
  if (size > limits_.max_entry_bytes) return Fail(entry_limit);
  // The whole size counts, holes of a sparse entry too: it is what a reader
  // of the file gets, and what a copy of it takes.
  if (Error err = Charge(size)) return err;
  uint64_t charged = size;

  const mode_t mode =
      (archive_entry_mode(e) & S_IXUSR) != 0 ? kProgramMode : kFileMode;
  Fd fd(::openat(parent, name.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) {
    return errno == EEXIST ? Fail("given twice") : FailErrno("create", errno);
  }
  uint64_t end = 0;
  for (;;) {
    if (Cancelled()) return Error::Msg("cancelled");
    const void* buf = nullptr;
    size_t n = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(a, &buf, &n, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      const char* text = archive_error_string(a);
      return Fail(text != nullptr ? text : "unreadable data");
    }
    if (offset < 0) return Fail("data at a negative offset");
    const auto off = static_cast<uint64_t>(offset);
    // The header's size was checked; the data is checked too, since a
    // sparse map or a lying header could place blocks beyond it.
    if (off > limits_.max_entry_bytes || n > limits_.max_entry_bytes - off) {
      return Fail(entry_limit);
    }
    if (off + n > charged) {
      if (Error err = Charge(off + n - charged)) return err;
      charged = off + n;
    }
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < n) {
      const ssize_t w = ::pwrite(fd.get(), p + done, n - done,
                                 static_cast<off_t>(off + done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return FailErrno("write", errno);
      done += static_cast<size_t>(w);
    }
    if (off + n > end) end = off + n;
  }
  // A sparse file may end in a hole, which no block writes.
  if (size > end && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    return FailErrno("truncate", errno);
  }
  if (::fchmod(fd.get(), mode) != 0) return FailErrno("chmod", errno);
  if (Error err = Own(fd.get(), nullptr)) return err;
  if (fd.Close() != 0) return FailErrno("close", errno);
  ++stats_.files;
  files_[clean] = charged;
  return Error();
}

Error Unpacker::HardLink(const char* target, int parent,
                         const std::string& name) {
  const CleanName t = Clean(target);
  const std::string to = "hard link to " + Quoted(target);
  if (t.refused != nullptr) return Fail(to + ": " + t.refused);
  if (t.segments.empty()) return Fail(to + ": empty name");
  const std::string clean = Join(t.segments, t.segments.size());
  const auto file = files_.find(clean);
  if (file == files_.end()) {
    return Fail(to + ", which is no file unpacked before it");
  }
  // A second name of a file counts as a copy of it: a reader, or a copy of
  // the release, sees its whole content twice.
  if (Error err = Charge(file->second)) return err;
  // The target's folder is opened apart from the look-up cache, which
  // holds the link's own folder.
  int cur = root_;
  Fd owned;
  for (size_t i = 0; i + 1 < t.segments.size(); ++i) {
    const int next = ::openat(cur, t.segments[i].c_str(), kDirOpen);
    if (next < 0) return FailErrno("open folder", errno);
    owned = Fd(next);
    cur = next;
  }
  if (::linkat(cur, t.segments.back().c_str(), parent, name.c_str(), 0) != 0) {
    return errno == EEXIST ? Fail("given twice") : FailErrno("link", errno);
  }
  ++stats_.links;
  return Error();
}

Error Unpacker::Entry(archive* a, archive_entry* e) {
  if (++entries_ > limits_.max_entries) {
    return Fail("more than " + std::to_string(limits_.max_entries) +
                " entries");
  }
  const CleanName name = Clean(raw_);
  if (name.refused != nullptr) return Fail(name.refused);
  const char* hardlink = archive_entry_hardlink(e);
  const mode_t type = archive_entry_filetype(e);
  if (name.segments.empty()) {
    // "./": the release folder itself, which exists already.
    if (type == AE_IFDIR && hardlink == nullptr) return Error();
    return Fail("empty name");
  }
  if (hardlink == nullptr) {
    switch (type) {
      case AE_IFREG:
      case AE_IFDIR:
      case AE_IFLNK:
        break;
      case AE_IFIFO:
        return Fail("FIFOs are not unpacked");
      case AE_IFCHR:
        return Fail("character devices are not unpacked");
      case AE_IFBLK:
        return Fail("block devices are not unpacked");
      case AE_IFSOCK:
        return Fail("sockets are not unpacked");
      default:
        return Fail("unknown kind of entry");
    }
  }
  const bool is_symlink = type == AE_IFLNK && hardlink == nullptr;
  std::string target;
  if (is_symlink) {
    const char* t = archive_entry_symlink(e);
    target = t != nullptr ? t : "";
    const char* why = LinkTargetRefusal(target, name.segments.size() - 1);
    if (why != nullptr) {
      return Fail(std::string(why) + " (" + Quoted(target) + ")");
    }
  }
  Result<int> parent = Parent(name.segments);
  if (!parent.ok()) return parent.err;
  const std::string& last = name.segments.back();
  if (hardlink != nullptr) return HardLink(hardlink, parent.value, last);
  if (type == AE_IFDIR) return Folder(parent.value, last);
  if (is_symlink) {
    if (::symlinkat(target.c_str(), parent.value, last.c_str()) != 0) {
      return errno == EEXIST ? Fail("given twice") : FailErrno("link", errno);
    }
    if (Error err = Own(parent.value, last.c_str())) return err;
    ++stats_.links;
    return Error();
  }
  return File(a, e, parent.value, last,
              Join(name.segments, name.segments.size()));
}

Error Unpacker::Run(archive* a) {
  for (;;) {
    if (Cancelled()) return Error::Msg("cancelled");
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) return Error();
    if (r < ARCHIVE_WARN) {
      const char* text = archive_error_string(a);
      std::string reason = text != nullptr ? text : "unreadable archive";
      if (entries_ == 0) return Error::Msg("read archive: " + reason);
      return Error::Msg("read archive after entry " + Quoted(raw_) + ": " +
                        reason);
    }
    const char* path = archive_entry_pathname(e);
    raw_ = path != nullptr ? path : "";
    if (Error err = Entry(a, e)) return err;
  }
}

}  // namespace

vorn::Result<UnpackStats> UnpackRelease(
    const std::string& archive_path, const std::string& dest,
    const UnpackLimits& limits, const std::atomic<bool>* cancel,
    const std::optional<ReleaseOwner>& owner) {
  Fd in(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return OsError("open", archive_path, errno);
  if (::mkdir(dest.c_str(), kDirMode) != 0) {
    return OsError("make folder", dest, errno);
  }
  // From here every way out but success removes what was made.
  Error err;
  UnpackStats stats;
  {
    Fd root(::open(dest.c_str(), kDirOpen));
    if (root.get() < 0) {
      err = OsError("open", dest, errno);
    } else if (::fchmod(root.get(), kDirMode) != 0) {
      err = OsError("chmod", dest, errno);
    } else if (owner && ::fchown(root.get(), owner->uid, owner->gid) != 0) {
      err = OsError("chown", dest, errno);
    } else {
      ScopedUtf8Ctype utf8;
      std::unique_ptr<archive, ReaderFree> a(archive_read_new());
      if (!a) {
        err = Error::Msg("archive reader: out of memory");
      } else if (archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
                 archive_read_support_format_empty(a.get()) != ARCHIVE_OK ||
                 archive_read_open_fd(a.get(), in.get(), 64 * 1024) !=
                     ARCHIVE_OK) {
        const char* text = archive_error_string(a.get());
        err = Error::Msg(std::string("read archive: ") +
                         (text != nullptr ? text : "cannot open"));
      } else {
        Unpacker unpacker(root.get(), limits, owner, cancel);
        err = unpacker.Run(a.get());
        stats = unpacker.stats();
      }
    }
  }
  if (err) {
    // The error that ended the unpacking is the one worth reporting; a
    // failed clean-up can only be mentioned beside it.
    if (Error rm = RemoveTree(dest)) {
      return Error::Msg(err.Text() + " (and " + rm.Text() + ")");
    }
    return err;
  }
  return stats;
}

vorn::Error RemoveTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? Error() : OsError("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return OsError("remove", path, errno);
    return Error();
  }
  // Folders still to visit, per level; only the current folder is open,
  // and a finished one is left through its "..", so that the number of
  // descriptors does not grow with the depth.
  struct Level {
    std::string name;
    std::vector<std::string> folders;
  };
  std::vector<Level> levels;
  Fd cur(::open(path.c_str(), kDirOpen));
  if (cur.get() < 0) return OsError("open", path, errno);
  std::string where = path;
  levels.push_back({path, {}});
  auto scan = [&]() -> Error {
    const int dup = ::fcntl(cur.get(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return OsError("open", where, errno);
    DIR* dir = ::fdopendir(dup);
    if (dir == nullptr) {
      const int err = errno;
      ::close(dup);
      return OsError("open", where, err);
    }
    std::vector<std::string> others;
    for (;;) {
      errno = 0;
      const dirent* d = ::readdir(dir);
      if (d == nullptr) break;
      const std::string_view n = d->d_name;
      if (n == "." || n == "..") continue;
      bool is_dir = d->d_type == DT_DIR;
      if (d->d_type == DT_UNKNOWN) {
        struct stat s;
        is_dir =
            ::fstatat(cur.get(), d->d_name, &s, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(s.st_mode);
      }
      (is_dir ? levels.back().folders : others).emplace_back(n);
    }
    const int read_errno = errno;
    ::closedir(dir);
    if (read_errno != 0) return OsError("read folder", where, read_errno);
    for (const std::string& n : others) {
      if (::unlinkat(cur.get(), n.c_str(), 0) != 0 && errno != ENOENT) {
        return OsError("remove", where + "/" + n, errno);
      }
    }
    return Error();
  };
  if (Error err = scan()) return err;
  for (;;) {
    Level& level = levels.back();
    if (!level.folders.empty()) {
      std::string name = std::move(level.folders.back());
      level.folders.pop_back();
      const int next = ::openat(cur.get(), name.c_str(), kDirOpen);
      if (next < 0) {
        // No longer a folder: whatever it is now is removed as it is.
        if (errno == ENOTDIR || errno == ELOOP) {
          if (::unlinkat(cur.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            return OsError("remove", where + "/" + name, errno);
          }
          continue;
        }
        if (errno == ENOENT) continue;
        return OsError("open", where + "/" + name, errno);
      }
      cur = Fd(next);
      where += "/" + name;
      levels.push_back({std::move(name), {}});
      if (Error err = scan()) return err;
      continue;
    }
    if (levels.size() == 1) {
      cur.Close();
      if (::rmdir(path.c_str()) != 0) return OsError("remove", path, errno);
      return Error();
    }
    const int up =
        ::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) return OsError("open", where + "/..", errno);
    cur = Fd(up);
    const std::string name = std::move(level.name);
    levels.pop_back();
    where.resize(where.size() - name.size() - 1);
    if (::unlinkat(cur.get(), name.c_str(), AT_REMOVEDIR) != 0) {
      return OsError("remove", where + "/" + name, errno);
    }
  }
}

}  // namespace vorn::local
