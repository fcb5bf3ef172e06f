// `vornadm build`: asks the hub for a new build of an application, packs
// the source folder into a tar archive and uploads it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/fatal_signal.h"
#include "base/os.h"
#include "base/quote.h"
#include "base/scope_guard.h"
#include "cli/command.h"
#include "codec/codec.h"
#include "commands/build_progress.h"
#include "commands/build_upload.h"
#include "commands/build_wait.h"
#include "commands/errdef.h"
#include "commands/hub_conn.h"
#include "commands/output.h"
#include "commands/pushimage.h"
#include "commands/session.h"
#include "commands/subcommands.h"
#include "commands/utils.h"
#include "env/env.h"
#include "json/mapper.h"
#include "rpc/rpc_v1.h"
#include "settings/settings.h"
#include "upload/conf.h"
#include "upload/pack.h"
#include "upload/upload.h"

namespace vorn::commands {
namespace {

using vorn::OsError;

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

// The member of the upload token's record that names the object.
struct UploadScope {
  std::string scope;
};

const vorn::json::Table<UploadScope>& JsonTable(const UploadScope*) {
  static const vorn::json::Table<UploadScope> t{
      "vornadm", "UploadScope", {vorn::json::F("scope", &UploadScope::scope)}};
  return t;
}

// "scope" by its exact name, else ignoring case (the last such key); any
// member that does not fit makes the token invalid, so the wording of the
// error never shows.
constexpr vorn::json::Policy kScopeRules{
    vorn::json::KeyMatch::kExactThenLastFold, vorn::json::Order::kFields,
    vorn::json::OnMismatch::kStop, vorn::json::Texts::kUnmarshal};

struct BuildOptions {
  std::string folder = ".";
  std::string desc;
};

// The folder as an absolute, clean path, a relative one taken from the
// run's working folder.
vorn::Result<std::string> AbsFolder(const std::string& folder,
                                    const vorn::WorkingFolder& cwd) {
  if (!folder.empty() && folder[0] == '/') return CleanPath(folder);
  if (cwd.Path().empty()) return OsError("getwd", "", cwd.Errno());
  return CleanPath(cwd.Path() + "/" + folder);
}

// The error of a descriptor at `path` that is a symbolic link, or none.
// The archive keeps links as links, so the builder would get the link and
// not its file, and the build would fail far away with nothing to say why.
vorn::Error RefuseLinkedDescriptor(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    return vorn::Error();
  }
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  target.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return NewVornCliError(
      "", kErrCodeLocal,
      path + " is a symbolic link (to " +
          vorn::Quote(target, vorn::QuoteStyle::kLiteral) +
          "); the build would get the link and not the file, so put the "
          "file itself in the folder.");
}

// Proves that `path` is a regular file that can be read to its end; its content
// is not needed. The opening does not wait for a FIFO's writer, and a FIFO or a
// device is refused before anything is read from it, since neither need ever
// end.
vorn::Error ReadableFile(const std::string& path) {
  vorn::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return OsError("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return OsError("fstat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    return vorn::Error::Msg("open " + path + ": not a regular file");
  }
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return OsError("read", path, errno);
    if (n == 0) return vorn::Error();
  }
}

// Where the sources go: the "up" entry of a table the user chose (his
// hosts file or the loopback one), since sending a private deployment's
// sources to another service would give them away; else the upload
// client's built-in endpoint. --local insists on an entry.
vorn::Result<std::string> UploadHost(const Session& session,
                                     const CommandEnv& env) {
  const GlobalFlags& globals = env.globals;
  auto up = session.env.Vars.find(env::kUpKey);
  if (session.table != HostTable::kProduction && up != session.env.Vars.end()) {
    return up->second;
  }
  if (globals.local) {
    return NewVornCliError("", kErrCodeLocal, "upload service not found!");
  }
  return settings::UpHost(env.ctx.env);
}

vorn::Error runBuildCmd(const BuildOptions& opts, const CommandEnv& env,
                        const std::vector<std::string>& args) {
  Session& session = *env.session;
  log::xlog::Logger& xl = session.xl;

  vorn::Result<std::string> folder = AbsFolder(opts.folder, env.ctx.folder);
  if (!folder.ok()) {
    return NewVornCliError("", kErrCodeLocal,
                           "Folder not exist. " + folder.err.Text());
  }
  const std::string descriptor =
      folder.value == "/" ? "/vorn.yaml" : folder.value + "/vorn.yaml";
  if (vorn::Error err = RefuseLinkedDescriptor(descriptor)) return err;
  if (vorn::Error err = ReadableFile(descriptor)) {
    return NewVornCliError("", kErrCodeLocal,
                           "No vorn.yaml file found. " + err.Text());
  }

  vorn::Result<std::optional<std::chrono::seconds>> limit = WaitOf(env.ctx.env);
  if (!limit.ok()) return limit.err;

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
  vorn::Result<std::set<int64_t>> before =
      VersionsBefore(session, args[0], limit.value);
  if (!before.ok()) return before.err;
  vorn::Result<std::optional<int64_t>> made = createTarInTempAndUpload(
      folder.value, token.value, key.value, xl, opts.desc, session, env);
  if (!made.ok()) return made.err;
  // Standard output went away before the upload, which did not happen:
  // there is nothing to wait for, and the entry point reports the write.
  if (!env.out()) return vorn::Error();
  PromptOut(env.ctx)
      << "Upload vorn app succeed, run `vornadm version <app>` to see "
         "the building progress and all of its versions as well.\n"
      << "You can also see the build progress via "
      << ConsoleAddress(session.env, session.table) << ".\n";
  return ReportMadeVersion(env, args[0], made.value, before.value, limit.value);
}

}  // namespace

vorn::Result<std::string> getKey(std::string_view t) {
  const vorn::Error invalid = vorn::Error::Msg("invalid token");
  std::vector<std::string> parts = Split(t, ':');
  if (parts.size() != 3) return invalid;
  vorn::Result<std::string> bytes =
      codec::Base64Decode(parts[2], codec::kBase64Url);
  if (!bytes.ok()) return invalid;
  UploadScope record;
  if (vorn::json::DecodeText(bytes.value, record, kScopeRules)) return invalid;
  std::vector<std::string> bucket_key = Split(record.scope, ':');
  if (bucket_key.size() != 2) return invalid;
  return bucket_key[1];
}

std::string CleanPath(std::string_view path) {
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

// Creates the temporary archive in the folder `name` names, exclusively and
// with mode 0600, as "vornadm-" and a random number, and sets `name` to its
// path. The number is drawn afresh while the name is taken. The error is
// the system's for the last name tried: "open <path>: ...".
vorn::Result<int> CreateTempArchive(std::string& name) {
  std::random_device seed;
  std::mt19937 draw(seed());
  const std::string folder = name;
  for (int attempt = 0;; ++attempt) {
    name = folder + "/vornadm-" + std::to_string(draw());
    const int fd = ::open(
        name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST || attempt >= 10000)
      return OsError("open", name, errno);
  }
}

vorn::Result<std::optional<int64_t>> createTarInTempAndUpload(
    const std::string& workFolder, const std::string& token,
    const std::string& key, log::xlog::Logger& xl, const std::string& desc,
    const Session& session, const CommandEnv& env) {
  std::string name = env.ctx.env.GetOrEmpty("TMPDIR");
  if (name.empty()) name = "/tmp";
  if (name.size() > 1 && name.back() == '/') name.pop_back();
  vorn::Result<int> made = CreateTempArchive(name);
  if (!made.ok()) {
    return NewVornCliError(
        "", kErrCodeLocal,
        "Failed to create tmp file, please check your permissions." +
            made.err.Text());
  }
  vorn::UniqueFd f(made.value);
  // The archive is a copy of the user's sources: it goes on every way out,
  // not only after a successful upload, and also when an interrupt or a
  // termination request ends the process in the middle of the work.
  vorn::ScopeGuard remover([&name] { ::unlink(name.c_str()); });
  vorn::FatalSignalHook removeOnSignal(
      [](void* path) { ::unlink(static_cast<const char*>(path)); },
      name.data());
  // A reader of standard output or error that went away must not end the
  // process with the archive still there: the write fails instead.
  vorn::IgnoredSigpipe keepWriting;

  // Ends an open progress line on every way out, so that an error written
  // after the run starts on a line of its own.
  BuildProgress progress(env.ctx.err, env.ctx.clock, WantsProgress(env.ctx));
  upload::PackProgressFn on_packed;
  if (progress.enabled()) {
    on_packed = [&progress](const upload::PackProgress& p) {
      progress.Packing(p);
    };
  }
  // Left out as tar leaves them out, and said so, one line each.
  auto skipped = [&env](const std::string& entry, const char* what) {
    Notice(env.ctx, entry + ": " + what + " ignored");
  };
  if (vorn::Error err =
          upload::WriteTarTree(f.get(), workFolder, on_packed, skipped)) {
    return NewVornCliError(
        "", kErrCodeLocal,
        "Failed to create tar file with error: " + err.Text());
  }
  progress.EndPacking();
  PromptOut(env.ctx) << "Tar file been created, now uploading..." << std::endl;
  // Standard output is gone: nothing is uploaded, and the entry point
  // reports the failed write.
  if (!env.out()) return std::optional<int64_t>();

  vorn::Result<std::string> up = UploadHost(session, env);
  if (!up.ok()) return up.err;

  upload::PutExtra extra;
  extra.Host = up.value;
  extra.Params = {{"x:desc", desc}};
  if (progress.enabled()) {
    extra.OnProgress = [&progress](int64_t sent, int64_t total) {
      progress.Uploading(sent, total);
    };
  }
  progress.StartUpload();
  // The reply may name the version the upload made; the status alone says
  // whether it succeeded.
  nlohmann::json reply;
  if (vorn::Error err = upload::PutFile(
          rpc::v1::Client(
              env.services.NewClient(env.services.UploadTransport())),
          &xl, rpc::v1::Ret::IfJson(&reply), token, key, name, &extra)) {
    return NewVornCliError(xl.ReqId(), kErrCodeRequest,
                           "Failed to upload tar file with error: " +
                               readableErrorMsg(err.Text(), VornCMD::kBuild));
  }
  progress.EndUpload();
  remover.Dismiss();
  if (::unlink(name.c_str()) != 0) {
    return NewVornCliError("", kErrCodeLocal,
                           "Failed to remove tar file with error: " +
                               OsError("remove", name, errno).Text());
  }
  f.Close();
  return hub::NamedVersion(reply);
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
  BindBody(*buildCmd, globals, opts, CheckOneApp, runBuildCmd);
  return buildCmd;
}

}  // namespace vorn::commands
