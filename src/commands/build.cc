// `vornadm build`: asks the hub for a new build of an application, packs
// the source folder into a tar archive and uploads it.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/os.h"
#include "cli/command.h"
#include "codec/codec.h"
#include "commands/build_upload.h"
#include "commands/errdef.h"
#include "commands/hub_conn.h"
#include "commands/session.h"
#include "commands/subcommands.h"
#include "commands/utils.h"
#include "env/env.h"
#include "rpc/rpc_v1.h"
#include "settings/settings.h"
#include "upload/conf.h"
#include "upload/upload.h"

namespace vornadm {
namespace {

using vorn::OsError;

// Large enough that system calls cost little next to copying 1 GiB; small
// enough to live on the stack of the one thread.
constexpr size_t kCopyChunk = size_t{64} << 10;

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The "scope" member of the token's record: matched by its exact name, else
// ignoring case; a member of another kind than text makes the record unfit.
bool ScopeOf(const nlohmann::json& record, std::string& scope) {
  if (record.is_null()) return true;
  if (!record.is_object()) return false;
  const nlohmann::json* found = nullptr;
  auto exact = record.find("scope");
  if (exact != record.end()) {
    found = &*exact;
  } else {
    for (auto it = record.begin(); it != record.end(); ++it) {
      if (EqualFold(it.key(), "scope")) found = &it.value();
    }
  }
  if (found == nullptr || found->is_null()) return true;
  if (!found->is_string()) return false;
  scope = found->get<std::string>();
  return true;
}

// Switches this thread to a UTF-8 character type while it lives, when the
// system offers one.
class ScopedUtf8Ctype {
 public:
  ScopedUtf8Ctype() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)) {
    if (utf8_ != nullptr) old_ = ::uselocale(utf8_);
  }
  ~ScopedUtf8Ctype() {
    if (utf8_ == nullptr) return;
    ::uselocale(old_);
    ::freelocale(utf8_);
  }
  ScopedUtf8Ctype(const ScopedUtf8Ctype&) = delete;
  ScopedUtf8Ctype& operator=(const ScopedUtf8Ctype&) = delete;

 private:
  locale_t utf8_;
  locale_t old_ = nullptr;
};

struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

vorn::Error ArchiveError(archive* w) {
  const char* text = archive_error_string(w);
  return vorn::Error::Msg(text != nullptr ? text : "archive write failed");
}

// Depth first, names in ascending byte order, links not followed; `visit`
// gets every path that is not a directory. Stops at the first error.
template <class Visit>
vorn::Error Walk(const std::string& path, const struct stat& st, Visit& visit) {
  if (!S_ISDIR(st.st_mode)) return visit(path);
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

struct BuildOptions {
  std::string folder = ".";
  std::string desc;
};

// The folder as an absolute, clean path.
vorn::Result<std::string> AbsFolder(const std::string& folder) {
  if (!folder.empty() && folder[0] == '/') return cleanPath(folder);
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return OsError("getwd", "", errno);
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return cleanPath(cwd + "/" + folder);
}

// Proves that `path` can be read to its end; its content is not needed.
vorn::Error ReadableFile(const std::string& path) {
  vorn::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return OsError("open", path, errno);
  char buf[4096];
  for (;;) {
    ssize_t got = ::read(f.get(), buf, sizeof buf);
    if (got == 0) return vorn::Error();
    if (got < 0 && errno != EINTR) return OsError("read", path, errno);
  }
}

vorn::Error runBuildCmd(const BuildOptions& opts, const CommandEnv& env,
                        const std::vector<std::string>& args) {
  if (vorn::Error err = RequireOneApp(args)) return err;
  HubSession session = OpenHubSession(env);
  if (session.err) return session.err;
  xlog::Logger& xl = session.xl;

  vorn::Result<std::string> folder = AbsFolder(opts.folder);
  if (!folder.ok()) {
    return NewVornCliError("", kErrCodeLocal,
                           "Folder not exist. " + folder.err.Text());
  }
  const std::string descriptor =
      folder.value == "/" ? "/vorn.yaml" : folder.value + "/vorn.yaml";
  if (vorn::Error err = ReadableFile(descriptor)) {
    return NewVornCliError("", kErrCodeLocal,
                           "No vorn.yaml file found. " + err.Text());
  }

  vorn::Result<std::string> token = session.hub.Build(&xl, args[0]);
  if (!token.ok()) {
    return HubError(xl, "Build failed: ", token.err, VornCMD::kBuild);
  }
  vorn::Result<std::string> key = getKey(token.value);
  if (!key.ok()) {
    return NewVornCliError(
        "", kErrCodeLocal,
        "Failed to parse upload key: " +
            readableErrorMsg(key.err.Text(), VornCMD::kBuild));
  }
  if (vorn::Error err = createTarInTempAndUpload(
          folder.value, token.value, key.value, xl, opts.desc, env)) {
    return err;
  }
  env.out() << "Upload vorn app succeed, run `vornadm version <app>` to see "
               "the building progress and all of its versions as well.\n"
            << "You can also see the build progress via "
            << settings::WebConsole() << ".\n";
  return vorn::Error();
}

}  // namespace

vorn::Result<std::string> getKey(std::string_view t) {
  const vorn::Error invalid = vorn::Error::Msg("invalid token");
  std::vector<std::string> parts = Split(t, ':');
  if (parts.size() != 3) return invalid;
  vorn::Result<std::string> bytes =
      codec::Base64Decode(parts[2], codec::kBase64Url);
  if (!bytes.ok()) return invalid;
  nlohmann::json record =
      nlohmann::json::parse(bytes.value, nullptr, /*allow_exceptions=*/false);
  if (record.is_discarded()) return invalid;
  std::string scope;
  if (!ScopeOf(record, scope)) return invalid;
  std::vector<std::string> bucket_key = Split(scope, ':');
  if (bucket_key.size() != 2) return invalid;
  return bucket_key[1];
}

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string> out;
  for (const std::string& elem : Split(path, '/')) {
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string joined = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined += '/';
    joined += out[i];
  }
  return joined.empty() ? "." : joined;
}

vorn::Error writeTarContent(struct archive* w, const std::string& openPath,
                            const std::string& tarPath) {
  // Non-blocking, so that a FIFO opens at once instead of waiting for a
  // writer; nothing is read from anything but a regular file.
  vorn::UniqueFd f(
      ::open(openPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (f.get() < 0) return OsError("open", openPath, errno);
  struct stat st;
  if (::lstat(openPath.c_str(), &st) != 0) {
    return OsError("lstat", openPath, errno);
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
  }
  if (f.Close() != 0) return OsError("close", openPath, errno);
  return vorn::Error();
}

vorn::Error writeTarTree(int fd, const std::string& workFolder) {
  // The writer converts names from the locale's character set to the UTF-8
  // of extended headers. Under a UTF-8 locale names that are UTF-8 go in
  // unchanged, as tar programs expect them; under the plain C locale every
  // name beyond ASCII would be marked as raw bytes, which GNU tar warns about.
  ScopedUtf8Ctype utf8;
  std::unique_ptr<archive, WriterFree> w(archive_write_new());
  if (!w) return vorn::Error::Msg("archive writer: out of memory");
  if (archive_write_set_format_pax_restricted(w.get()) != ARCHIVE_OK ||
      archive_write_add_filter_none(w.get()) != ARCHIVE_OK ||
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
  auto visit = [&](const std::string& path) {
    const std::string name = path.compare(0, prefix.size(), prefix) == 0
                                 ? path.substr(prefix.size())
                                 : path;
    return writeTarContent(w.get(), path, name);
  };
  if (vorn::Error err = Walk(workFolder, root, visit)) return err;
  if (archive_write_close(w.get()) != ARCHIVE_OK) return ArchiveError(w.get());
  return vorn::Error();
}

vorn::Error createTarInTempAndUpload(const std::string& workFolder,
                                     const std::string& token,
                                     const std::string& key, xlog::Logger& xl,
                                     const std::string& desc,
                                     const CommandEnv& env) {
  std::string name = env.ctx.env.GetOrEmpty("TMPDIR");
  if (name.empty()) name = "/tmp";
  if (name.size() > 1 && name.back() == '/') name.pop_back();
  name += "/vornadm-XXXXXX";
  const std::string pattern = name;  // mkostemp may change it even on failure
  // mkostemp creates the file exclusively with mode 0600.
  vorn::UniqueFd f(::mkostemp(name.data(), O_CLOEXEC));
  if (f.get() < 0) {
    return NewVornCliError(
        "", kErrCodeLocal,
        "Failed to create tmp file, please check your permissions." +
            OsError("open", pattern, errno).Text());
  }
  // The archive is a copy of the user's sources: it goes on every way out,
  // not only after a successful upload.
  struct Remover {
    const std::string* name;
    ~Remover() {
      if (name != nullptr) ::unlink(name->c_str());
    }
  } remover{&name};

  if (vorn::Error err = writeTarTree(f.get(), workFolder)) {
    return NewVornCliError(
        "", kErrCodeLocal,
        "Failed to create tar file with error: " + err.Text());
  }
  env.out() << "Tar file been created, now uploading..." << std::endl;

  if (env.globals.local) {
    vorn::Result<shutil::Env> services =
        GetVornEnv("xvorn", env.globals, env.ctx.env);
    if (!services.ok()) return services.err;
    auto up = services.value.Vars.find(shutil::kUpKey);
    if (up == services.value.Vars.end()) {
      return NewVornCliError("", kErrCodeLocal, "upload service not found!");
    }
    upload::UP_HOST() = up->second;
  }

  upload::PutExtra extra;
  extra.Params = {{"x:desc", desc}};
  if (vorn::Error err =
          upload::PutFile(&xl, rpc::v1::Ret(), token, key, name, &extra)) {
    return NewVornCliError(xl.ReqId(), kErrCodeRequest,
                           "Failed to upload tar file with error: " +
                               readableErrorMsg(err.Text(), VornCMD::kBuild));
  }
  remover.name = nullptr;
  if (::unlink(name.c_str()) != 0) {
    return NewVornCliError("", kErrCodeLocal,
                           "Failed to remove tar file with error: " +
                               OsError("remove", name, errno).Text());
  }
  f.Close();
  return vorn::Error();
}

std::unique_ptr<cli::Command> NewBuildCmd(GlobalFlags& globals) {
  auto buildCmd = std::make_unique<cli::Command>(
      "build <app>", "Deploy an vorn app.",
      "Deploy a tar file with the files in the folder you specified, then "
      "deploy the tar into the vorn app you specified. After the deployment, "
      "a docker image will be built for your application.\n"
      "    ");
  auto opts = std::make_shared<BuildOptions>();
  buildCmd->LocalFlags().String(&opts->folder, "folder", 'f', ".",
                                "The tar file folder.");
  buildCmd->LocalFlags().String(&opts->desc, "description", 'd', "",
                                "Description of this app.");
  BindBody(*buildCmd, globals, opts, runBuildCmd);
  return buildCmd;
}

}  // namespace vornadm
