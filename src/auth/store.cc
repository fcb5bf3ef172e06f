/*
 * Keeps credentials as small files in a per-user folder. A save makes the folder (GetAppDataDir),
 * settles who may use it (PrepareDir) and only then replaces the file (WriteFileAtomic); a load or
 * removal needs just the first of these steps to get its path. The token and digest functions turn
 * their data into JSON text and hand it to the property functions. Errors climb the same path: a
 * layer that wraps one through Info keeps the root cause and puts its own step in place of the
 * inner one.
 */
#include "auth/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "auth/digest.h"
#include "base/ascii.h"
#include "base/os.h"
#include "json/mapper.h"

namespace vorn::auth::digest {

// The unnamed pointer only selects this overload by type and is not read. The table is built on
// the first call and shared by later ones.
const vorn::json::Table<Mac>& JsonTable(const Mac*) {
  using vorn::json::F;
  static const vorn::json::Table<Mac> t{
      "digest",
      "Mac",
      {F("access_key", &Mac::AccessKey), F("secret_key", &Mac::SecretKey)}};
  return t;
}

}  // namespace vorn::auth::digest

namespace vorn::auth::creds {
namespace {

using vorn::OsError;

// mkdir -p with mode 0700 for every directory it makes.
vorn::Error MakeDirs(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a directory counts as present. When stat fails, whatever the
  // reason, the code goes on and lets mkdir report the error.
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return vorn::Error();
    return OsError("mkdir", path, ENOTDIR);
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    // Steps back over repeated slashes: a home of "/h/" gives "/h//.xvorn", whose parent is then
    // "/h". For "/.xvorn" the slash is at 0 and there is no parent to make.
    size_t end = path.find_last_not_of('/', slash);
    if (end != std::string::npos) {
      if (vorn::Error err = MakeDirs(path.substr(0, end + 1))) return err;
    }
  }
  if (mkdir(path.c_str(), 0700) != 0) {
    // Saved first, because the stat below may overwrite errno.
    int errnum = errno;
    // Another process may have made it in between.
    if (errnum == EEXIST && stat(path.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode)) {
      return vorn::Error();
    }
    return OsError("mkdir", path, errnum);
  }
  return vorn::Error();
}

// The directory that holds credentials is the user's alone. A directory of
// the user's own, named directly, that an older run (or the user) left open
// is closed to others. Any other directory, one reached through a link (a
// folder shared on purpose, perhaps) or one of another user's, keeps its
// mode, and takes no credential when others can write to it: they could
// replace or read what is put there.
vorn::Error PrepareDir(const std::string& dir) {
  // A link as the last path component makes this open fail with ELOOP or ENOTDIR, which sends it
  // to the check further down. With a descriptor, fstat and fchmod act on the very directory that
  // was opened, even if the name changes meanwhile.
  vorn::UniqueFd own(
      open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (own.get() >= 0) {
    if (fstat(own.get(), &st) != 0) return OsError("stat", dir, errno);
    if (st.st_uid == geteuid()) {
      // A mode of 0755 has 055 in common with 077 and becomes 0700; 0500 has nothing in common and
      // stays as it is.
      if ((st.st_mode & 077) != 0 && fchmod(own.get(), 0700) != 0) {
        return OsError("chmod", dir, errno);
      }
      return vorn::Error();
    }
  } else if (errno != ELOOP && errno != ENOTDIR) {
    return OsError("open", dir, errno);
  }
  // Reached for a link or for another user's directory. This stat follows the link, so the
  // target's mode decides.
  if (stat(dir.c_str(), &st) != 0) return OsError("stat", dir, errno);
  // Only write bits count: 0755 passes, while 0770 and 01777 are refused, the latter despite its
  // sticky bit.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return vorn::Error::Msg(dir +
                            ": other users can write to this folder, so no "
                            "credential is stored in it");
  }
  return vorn::Error();
}

std::string PropertyPath(const std::string& dir, std::string_view name) {
  return dir + "/." + std::string(name);
}

// Writes `value` to a fresh 0600 file beside `path` and renames it over
// `path`: the old content survives any failure before the rename, and a
// symbolic link at `path` is replaced, not followed.
vorn::Error WriteFileAtomic(const std::string& path, std::string_view value) {
  // The same directory means the same file system, without which rename could not replace the file
  // in one step. mkostemp fills in the X's in place, so the later unlink and rename use the real
  // name.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return OsError("open", path, errno);
  // For use only while fd is open. The errno argument is evaluated before the body runs, so close
  // and unlink cannot change the reported reason.
  auto fail = [&](std::string_view op, int errnum) {
    close(fd);
    unlink(tmp.c_str());
    return OsError(op, path, errnum);
  };
  // fchmod ignores the umask, so the mode is exactly 0600 whatever the process runs with.
  if (fchmod(fd, 0600) != 0) return fail("chmod", errno);
  size_t done = 0;
  // write may take only part of the data, so each round goes on from `done`. An empty value skips
  // the loop and gives an empty file.
  while (done < value.size()) {
    ssize_t n = write(fd, value.data() + done, value.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (fsync(fd) != 0) return fail("sync", errno);
  // Does not go through `fail`, which would close the descriptor a second time.
  if (close(fd) != 0) {
    int errnum = errno;
    unlink(tmp.c_str());
    return OsError("close", path, errnum);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int errnum = errno;
    unlink(tmp.c_str());
    return OsError("rename", path, errnum);
  }
  return vorn::Error();
}

}  // namespace

std::string ErrorInfo::ErrorDetail() const {
  std::string out = " ==> " + Err.Text() + " ~ ";
  for (const std::string& c : Cmd) out += c;
  // Detail calls back into this method when Why is an ErrorInfo too, so a chain of explanations
  // prints one below the other.
  if (Why) out += "\n" + Detail(Why);
  return out;
}

vorn::Error Info(const vorn::Error& err, std::vector<std::string> cmd) {
  vorn::Error cause = err;
  // One level is enough as long as the inner record came from Info, which has already taken out
  // its cause.
  if (const ErrorInfo* inner = err.As<ErrorInfo>(); inner && inner->Err) {
    cause = inner->Err;
  }
  return vorn::Error::Make<ErrorInfo>(std::move(cause), std::move(cmd));
}

std::string Detail(const vorn::Error& err) {
  if (const ErrorInfo* info = err.As<ErrorInfo>()) return info->ErrorDetail();
  return " ==> " + err.Text();
}

vorn::Result<std::string> GetAppDataDir(std::string_view home,
                                        std::string_view app) {
  std::string dir(home);
  dir += "/.";
  dir += vorn::AsciiLower(app);
  // Must run before the return, which moves `dir` away.
  vorn::Error err = MakeDirs(dir);
  return {std::move(dir), std::move(err)};
}

std::string FolderProblem(std::string_view home, std::string_view app) {
  std::string dir(home);
  dir += "/.";
  for (char c : app) {
    dir += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // With an empty operation and path, the text after the first ": " is the bare system reason.
  auto reason = [](int errnum) {
    // The same lower-case system text as every other error of the store.
    std::string text = OsError("", "", errnum).Text();
    return text.substr(text.find(": ") + 2);
  };
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      return "cannot use the credential folder " + dir + ": " + reason(ENOTDIR);
    }
    // Creating and renaming the temporary file takes both write and search permission on the
    // folder.
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
      return "cannot write in the credential folder " + dir + ": " +
             reason(errno);
    }
    return "";
  }
  // Only ENOENT leaves room for creating the folder; a home that is a regular file, for one, ends
  // here with ENOTDIR.
  if (errno != ENOENT) {
    return "cannot reach the credential folder " + dir + ": " + reason(errno);
  }
  // The nearest folder that is there is the one the new folder goes into
  // (MakeDirs creates the missing ones between).
  std::string parent = dir;
  // With only /h present, "/h/a/.xvorn" is cut to "/h/a" and then "/h", where stat succeeds. "/"
  // and "." end the climb because nothing is left to cut.
  for (;;) {
    const size_t slash = parent.find_last_of('/');
    parent = slash == 0 || slash == std::string::npos
                 ? std::string(slash == 0 ? "/" : ".")
                 : parent.substr(0, slash);
    if (stat(parent.c_str(), &st) == 0 || errno != ENOENT || parent == "/" ||
        parent == ".") {
      break;
    }
  }
  if (access(parent.c_str(), W_OK | X_OK) != 0) {
    return "cannot create the credential folder " + dir + ": " + reason(errno);
  }
  return "";
}

vorn::Error SaveProperty(std::string_view home, std::string_view app,
                         std::string_view name, std::string_view value) {
  vorn::Result<std::string> dir = GetAppDataDir(home, app);
  if (!dir.ok()) return Info(dir.err, {"GetAppDataDir failed"});
  // Comes before the write, so a refused folder never receives even the temporary file.
  if (vorn::Error err = PrepareDir(dir.value)) {
    return Info(err, {"GetAppDataDir failed"});
  }
  if (vorn::Error err = WriteFileAtomic(PropertyPath(dir.value, name), value)) {
    return Info(err, {"Save config failed"});
  }
  return vorn::Error();
}

vorn::Result<std::string> LoadProperty(std::string_view home,
                                       std::string_view app,
                                       std::string_view name) {
  // Creates the folder if need be, so a load also fails where it cannot be made. PrepareDir is not
  // called here: reading leaves modes alone.
  vorn::Result<std::string> dir = GetAppDataDir(home, app);
  if (!dir.ok()) return Info(dir.err, {"LoadProperty failed"});
  vorn::Result<std::string> data =
      vorn::ReadSmallFile(PropertyPath(dir.value, name));
  if (!data.ok()) return Info(data.err, {"Read config data failed"});
  return data;
}

vorn::Error RemoveProperty(std::string_view home, std::string_view app,
                           std::string_view name) {
  vorn::Result<std::string> dir = GetAppDataDir(home, app);
  if (!dir.ok()) return Info(dir.err, {"RemoveProperty failed"});
  std::string path = PropertyPath(dir.value, name);
  // unlink removes a link itself, not its target. A property that is not there is an error, not a
  // success.
  if (unlink(path.c_str()) != 0) return OsError("remove", path, errno);
  return vorn::Error();
}

vorn::Error SaveToken(std::string_view home, const oauth::Token& token,
                      std::string_view app) {
  // Encoded first, so a token that cannot be encoded leaves the disk untouched.
  vorn::Result<std::string> json = oauth::EncodeToken(token);
  if (!json.ok()) return Info(json.err, {"SaveToken failed"});
  return SaveProperty(home, app, "otoken", json.value);
}

vorn::Result<oauth::Token> LoadToken(std::string_view home,
                                     std::string_view app) {
  vorn::Result<std::string> data = LoadProperty(home, app, "otoken");
  if (!data.ok()) return Info(data.err, {"LoadToken failed"});
  oauth::Token token;
  // Filled member by member; the token goes back beside the error, so callers must check the error
  // before using it.
  vorn::Error err = oauth::DecodeToken(data.value, token);
  return {std::move(token), std::move(err)};
}

vorn::Error RemoveToken(std::string_view home, std::string_view app) {
  return RemoveProperty(home, app, "otoken");
}

vorn::Error SaveDigestAuth(std::string_view home, std::string_view access_key,
                           std::string_view secret_key, std::string_view app) {
  // Keeps insertion order, which puts access_key first in the file.
  vorn::json::OrderedJson j = vorn::json::OrderedJson::object();
  j["access_key"] = std::string(access_key);
  j["secret_key"] = std::string(secret_key);
  vorn::Result<std::string> json = vorn::json::DumpCompact(j);
  if (!json.ok()) return Info(json.err, {"Save digestauth failed"});
  return SaveProperty(home, app, "digestauth", json.value);
}

vorn::Result<http::RoundTripperPtr> LoadDigestAuth(
    std::string_view home, std::string_view app, http::RoundTripperPtr inner) {
  vorn::Result<std::string> data = LoadProperty(home, app, "digestauth");
  if (!data.ok()) return Info(data.err, {"Load digestauth failed"});
  digest::Mac mac;
  vorn::Error err =
      vorn::json::DecodeText(data.value, mac, vorn::json::kStrictMembers);
  // Wrapped here, unlike in LoadToken, where a decoding error stays plain.
  if (err) return Info(err, {"Load digestauth failed"});
  return http::RoundTripperPtr(
      std::make_shared<digest::Transport>(std::move(mac), std::move(inner)));
}

vorn::Error RemoveDigestAuth(std::string_view home, std::string_view app) {
  return RemoveProperty(home, app, "digestauth");
}

}  // namespace vorn::auth::creds
