// Self-update: the publishing site answers "<file>?stat" with the published
// build's metadata, whose hash is compared with the running executable's.
#include "commands/update.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/fatal_signal.h"
#include "base/os.h"
#include "base/platform.h"
#include "codec/etag.h"
#include "commands/errdef.h"
#include "commands/prompt.h"
#include "http/http.h"
#include "http/run_services.h"
#include "json/mapper.h"
#include "log/xlog.h"
#include "settings/settings.h"

namespace vorn::commands {
namespace {

// The published file of the build for the platform this tool was built for.
constexpr const char kPublishedName[] =
    "vornadm-" VORN_OS_NAME "-" VORN_ARCH_NAME;

struct CliBinState {
  int64_t Fsize = 0;
  int64_t Uploaded = 0;
  std::string Hash;
  std::string MimeType;
};

// Members are matched to the fields by the field names, letter case aside.
const vorn::json::Table<CliBinState>& JsonTable(const CliBinState*) {
  static const vorn::json::Table<CliBinState> t{
      "vornadm",
      "CliBinState",
      {vorn::json::F("Fsize", &CliBinState::Fsize),
       vorn::json::F("Uploaded", &CliBinState::Uploaded),
       vorn::json::F("Hash", &CliBinState::Hash),
       vorn::json::F("MimeType", &CliBinState::MimeType)}};
  return t;
}

vorn::Error DecodeCliBinState(const std::string& body, CliBinState* state) {
  vorn::Result<nlohmann::json> j = vorn::json::Parse(body);
  if (!j.ok()) return j.err;
  return vorn::json::Decode(j.value, *state);
}

vorn::Result<http::Response> HttpGet(const cli::RunContext& ctx,
                                     const std::string& url) {
  std::optional<http::RunServices> own;
  if (ctx.services == nullptr) own.emplace(ctx.env, ctx.err);
  http::RunServices& services = own ? *own : *ctx.services;
  http::Client client(services.Transport(), services.control());
  http::Request req;
  req.method = "GET";
  req.url = url;
  return client.Do(std::move(req));
}

// The reply status is not looked at: a page that is not the metadata record
// fails as JSON.
vorn::Error getJson(const cli::RunContext& ctx, const std::string& url,
                    CliBinState* target) {
  vorn::Result<http::Response> reply = HttpGet(ctx, url);
  if (reply.err) return reply.err;
  vorn::Result<std::string> body = http::ReadAll(*reply.value.body);
  (void)reply.value.body->Close();
  if (body.err) return body.err;
  return DecodeCliBinState(body.value, target);
}

vorn::Result<std::string> getUserInput(const cli::RunContext& ctx) {
  ctx.out << "Are you sure to download the latest version of vornadm? (Y/n) ";
  ctx.out.flush();
  vorn::Result<std::string> line = ReadInputLine(ctx.in);
  if (line.err) return line.err;
  return vorn::AsciiLower(TrimSpace(line.value));
}

}  // namespace

std::string FindProgram(const std::string& name, const cli::RunContext& ctx) {
  if (name.find('/') != std::string::npos) return ctx.folder.Resolve(name);
  // Unset PATH: the C library's default search path.
  const std::string path =
      ctx.env.Get("PATH").value_or(std::string("/bin:/usr/bin"));
  size_t begin = 0;
  for (;;) {
    const size_t end = std::min(path.find(':', begin), path.size());
    const std::string dir = path.substr(begin, end - begin);
    const std::string candidate =
        ctx.folder.Resolve(dir.empty() ? name : dir + "/" + name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == path.size()) return "";
    begin = end + 1;
  }
}

vorn::Error RunProgram(const cli::RunContext& ctx,
                       const std::vector<std::string>& argv) {
  ctx.out.flush();
  ctx.err.flush();
  const std::string program = FindProgram(argv[0], ctx);
  if (program.empty()) {
    return vorn::Error::Msg("exec: \"" + argv[0] +
                            "\": executable file not found in $PATH");
  }
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> entries = ctx.env.Entries();
  std::vector<char*> envp;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child is in the run's care: a signal that ends the run ends it
  // first, and waits for it, so that it neither outlives the run nor
  // writes into a file the run's clean-up is about to remove.
  std::atomic<pid_t> child{0};
  vorn::FatalSignalHook end_child(
      [](void* arg) {
        const pid_t pid = static_cast<std::atomic<pid_t>*>(arg)->load();
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      },
      &child);
  // Held back from the start until the child's id is known, so that no
  // signal finds a child the hook cannot name.
  sigset_t ending, before;
  sigemptyset(&ending);
  for (int sig : vorn::kEndingSignals) sigaddset(&ending, sig);
  pthread_sigmask(SIG_BLOCK, &ending, &before);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setsigmask(&attr, &before);
  sigset_t defaults = ending;
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!ctx.folder.Path().empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, ctx.folder.Path().c_str());
  }
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr,
                             args.data(), envp.data());
  if (rc == 0) child.store(pid);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (rc != 0) {
    return vorn::Error::Msg("fork/exec " + argv[0] + ": " + std::strerror(rc));
  }
  // Waited for without reaping first, so that the hook never names an id
  // that the system may already have given to another process.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) <
         0) {
    if (errno != EINTR) {
      child.store(0);
      return vorn::Error::Msg(std::strerror(errno));
    }
  }
  child.store(0);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return vorn::Error::Msg(std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return vorn::Error();
  if (WIFEXITED(status)) {
    return vorn::Error::Msg("exit status " +
                            std::to_string(WEXITSTATUS(status)));
  }
  return vorn::Error::Msg("signal: " +
                          std::string(strsignal(WTERMSIG(status))));
}

namespace {

// Copies the reply body into `filepath` (the download's own fresh file)
// whatever the reply status; the hash check after the download tells a page
// of the site from the build. Errors name the file as `filepath`; it is
// opened at `open_path`.
vorn::Error downloadFileViaHTTP(const cli::RunContext& ctx,
                                const std::string& open_path,
                                const std::string& filepath,
                                const std::string& url) {
  // Never through a link: the file was made for this download.
  vorn::UniqueFd file(
      ::open(open_path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return vorn::OsError("open", filepath, errno);
  vorn::Result<http::Response> reply = HttpGet(ctx, url);
  if (reply.err) return reply.err;
  http::Body& body = *reply.value.body;
  std::vector<char> buf(64 * 1024);
  vorn::Error err;
  for (;;) {
    vorn::Result<size_t> n = body.Read(buf.data(), buf.size());
    if (n.err) {
      err = n.err;
      break;
    }
    if (n.value == 0) break;
    size_t done = 0;
    while (!err && done < n.value) {
      ssize_t w = ::write(file.get(), buf.data() + done, n.value - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = vorn::OsError("write", filepath, errno);
        break;
      }
      done += static_cast<size_t>(w);
    }
    if (err) break;
  }
  (void)body.Close();
  if (file.Close() != 0 && !err) err = vorn::OsError("close", filepath, errno);
  return err;
}

// The download lands in a file of its own, made here exclusively (mode
// 0600), and takes the published name only once it is verified: nothing is
// ever written through a name that was there before, such as a link planted
// at the published name, and a failed download leaves an older file alone.
// A signal that ends the run removes the file too.
class DownloadFile {
 public:
  /// Makes the file in `folder`, the run's working folder.
  vorn::Error Create(const vorn::WorkingFolder& folder) {
    const std::string shown = std::string(kPublishedName) + ".download-XXXXXX";
    std::string name = folder.Resolve(shown);
    vorn::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0) {
      return NewVornCliError("", kErrCodeLocal,
                             "Failed to create a file for the download: " +
                                 vorn::OsError("open", shown, errno).Text());
    }
    path_ = std::move(name);
    name_ = path_.substr(path_.size() - shown.size());
    remove_on_signal_.emplace(
        [](void* path) { ::unlink(static_cast<const char*>(path)); },
        path_.data());
    return vorn::Error();
  }
  ~DownloadFile() {
    remove_on_signal_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  DownloadFile() = default;
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  /// Where the file is, and its name in the working folder.
  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }

  // Renames the file to `name` in `folder`, replacing whatever is there (a
  // link itself, not its target).
  vorn::Error MoveTo(const char* name, const vorn::WorkingFolder& folder) {
    if (::rename(path_.c_str(), folder.Resolve(name).c_str()) != 0) {
      return NewVornCliError("", kErrCodeLocal,
                             std::string("Failed to save the download as ") +
                                 name + ": " +
                                 vorn::OsError("rename", name_, errno).Text());
    }
    remove_on_signal_.reset();
    path_.clear();
    return vorn::Error();
  }

 private:
  std::string path_;
  std::string name_;
  // Reads path_, which stays as it is while the hook lives.
  std::optional<vorn::FatalSignalHook> remove_on_signal_;
};

// The downloaded file must be the published build: anything else (an error
// page, a cut-off transfer, a file swapped on the way) is not kept.
vorn::Error VerifyDownload(const std::string& path,
                           const std::string& expected_hash) {
  vorn::Result<std::string> got = codec::GetEtag(path);
  if (!got.err && got.value == expected_hash) return vorn::Error();
  std::string why = got.err ? got.err.Text() : "content hash " + got.value;
  return NewVornCliError(
      "", kErrCodeLocal,
      std::string("The downloaded file did not match the published build (") +
          why + ", expected " + expected_hash +
          "), so it was removed. Please try again later.");
}

// The verified build is there to be run or moved into place at once: mode
// 0755 less the umask, as a compiler or installer would leave it.
vorn::Error MakeExecutable(const std::string& path) {
  const mode_t mask = umask(0);
  umask(mask);
  if (chmod(path.c_str(), 0755 & ~mask) != 0) {
    return NewVornCliError("", kErrCodeLocal,
                           std::string("Failed to make ") + kPublishedName +
                               " executable: " + std::strerror(errno));
  }
  return vorn::Error();
}

// Downloads `url` into `download` (which exists), trying curl, then wget,
// then a download of the tool's own. The programs run in the run's working
// folder and are given the file's name there.
vorn::Error downloadBinFile(const cli::RunContext& ctx, const std::string& url,
                            const DownloadFile& download) {
  const std::string& filepath = download.name();
  vorn::Error err = RunProgram(ctx, {"curl", url, "-o", filepath});
  if (err) {
    ctx.err << "Error launching curl:  " << err.Text() << "\n";
    // -O keeps wget from naming the file after the address.
    err = RunProgram(ctx, {"wget", "-O", filepath, url});
    if (err) {
      ctx.err << "Error launching wget:  " << err.Text() << "\n";
      ctx.out << "Download the updates directly...\n";
      err = downloadFileViaHTTP(ctx, download.path(), filepath, url);
      if (err) {
        return NewVornCliError(
            "", kErrCodeLocal,
            "Please download the updates from '" + url +
                "', then replace current tool with the downloaded version.: " +
                err.Text());
      }
    }
  }
  return vorn::Error();
}

}  // namespace

vorn::Result<std::string> calcETag() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0) {
    return NewVornCliError("", kErrCodeLocal,
                           std::string("Error getting file path: readlink "
                                       "/proc/self/exe: ") +
                               std::strerror(errno));
  }
  path[n] = '\0';
  vorn::Result<std::string> etag = codec::GetEtag(path);
  if (etag.err) {
    return NewVornCliError("", kErrCodeLocal,
                           "Error calculating file etag: " + etag.err.Text());
  }
  return etag.value;
}

vorn::Error updateVornCLI(const cli::RunContext& ctx) {
  auto logger = log::xlog::NewDummy();
  ctx.out << "Checking updates...\n";
  const std::string url = settings::HostingSite(ctx.env) + kPublishedName;
  CliBinState state;
  if (vorn::Error err = getJson(ctx, url + "?stat", &state)) {
    return NewVornCliError(
        logger.ReqId(), kErrCodeRequest,
        "Error reading vornadm hosting site response, with error: " +
            err.Text());
  }
  vorn::Result<std::string> own = calcETag();
  if (own.err) return own.err;
  if (own.value != state.Hash) ctx.out << "New version available\n";
  vorn::Result<std::string> answer = getUserInput(ctx);
  if (answer.err) {
    return NewVornCliError(
        "", kErrCodeLocal,
        "Failed to get user input, with error: " + answer.err.Text());
  }
  if (answer.value != "yes" && answer.value != "y") return vorn::Error();
  DownloadFile download;
  if (vorn::Error err = download.Create(ctx.folder)) return err;
  if (vorn::Error err = downloadBinFile(ctx, url, download)) return err;
  if (vorn::Error err = VerifyDownload(download.path(), state.Hash)) return err;
  if (vorn::Error err = MakeExecutable(download.path())) return err;
  if (vorn::Error err = download.MoveTo(kPublishedName, ctx.folder)) {
    return err;
  }
  ctx.out << "\nFile download succeed, and saved as " << kPublishedName
          << " in current folder, please replace current vornadm with the "
             "newly downloaded one.\n";
  return vorn::Error();
}

}  // namespace vorn::commands
