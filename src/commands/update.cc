// Self-update: the publishing site answers "<file>?stat" with the published
// build's metadata, whose hash is compared with the running executable's.
#include "commands/update.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/os.h"
#include "base/platform.h"
#include "codec/etag.h"
#include "commands/errdef.h"
#include "commands/prompt.h"
#include "http/http.h"
#include "json/mapper.h"
#include "log/xlog.h"
#include "settings/settings.h"

extern char** environ;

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

vorn::Result<http::Response> HttpGet(const std::string& url) {
  http::Client client;
  http::Request req;
  req.method = "GET";
  req.url = url;
  return client.Do(std::move(req));
}

// The reply status is not looked at: a page that is not the metadata record
// fails as JSON.
vorn::Error getJson(const std::string& url, CliBinState* target) {
  vorn::Result<http::Response> reply = HttpGet(url);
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

// Runs `argv` without a shell, with the process's standard streams; what
// the run wrote so far goes out first.
vorn::Error RunProgram(const cli::RunContext& ctx,
                       const std::vector<std::string>& argv) {
  ctx.out.flush();
  ctx.err.flush();
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc == ENOENT) {
    return vorn::Error::Msg("exec: \"" + argv[0] +
                            "\": executable file not found in $PATH");
  }
  if (rc != 0) {
    return vorn::Error::Msg("fork/exec " + argv[0] + ": " + std::strerror(rc));
  }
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

// Copies the reply body into `filepath` (the download's own fresh file)
// whatever the reply status; the hash check after the download tells a page
// of the site from the build.
vorn::Error downloadFileViaHTTP(const std::string& filepath,
                                const std::string& url) {
  // Never through a link: the file was made for this download.
  vorn::UniqueFd file(
      ::open(filepath.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return vorn::OsError("open", filepath, errno);
  vorn::Result<http::Response> reply = HttpGet(url);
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
class DownloadFile {
 public:
  vorn::Error Create() {
    std::string name = std::string(kPublishedName) + ".download-XXXXXX";
    vorn::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0) {
      return NewVornCliError("", kErrCodeLocal,
                             "Failed to create a file for the download: " +
                                 vorn::OsError("open", name, errno).Text());
    }
    path_ = std::move(name);
    return vorn::Error();
  }
  ~DownloadFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  DownloadFile() = default;
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  const std::string& path() const { return path_; }

  // Renames the file to `name`, replacing whatever is there (a link
  // itself, not its target).
  vorn::Error MoveTo(const char* name) {
    if (::rename(path_.c_str(), name) != 0) {
      return NewVornCliError("", kErrCodeLocal,
                             std::string("Failed to save the download as ") +
                                 name + ": " +
                                 vorn::OsError("rename", path_, errno).Text());
    }
    path_.clear();
    return vorn::Error();
  }

 private:
  std::string path_;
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

// Downloads `url` into `filepath` (which exists), trying curl, then wget,
// then a download of the tool's own.
vorn::Error downloadBinFile(const cli::RunContext& ctx, const std::string& url,
                            const std::string& filepath) {
  vorn::Error err = RunProgram(ctx, {"curl", url, "-o", filepath});
  if (err) {
    ctx.err << "Error launching curl:  " << err.Text() << "\n";
    // -O keeps wget from naming the file after the address.
    err = RunProgram(ctx, {"wget", "-O", filepath, url});
    if (err) {
      ctx.err << "Error launching wget:  " << err.Text() << "\n";
      ctx.out << "Download the updates directly...\n";
      err = downloadFileViaHTTP(filepath, url);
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
  const std::string url = settings::HostingSite() + kPublishedName;
  CliBinState state;
  if (vorn::Error err = getJson(url + "?stat", &state)) {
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
  if (vorn::Error err = download.Create()) return err;
  if (vorn::Error err = downloadBinFile(ctx, url, download.path())) return err;
  if (vorn::Error err = VerifyDownload(download.path(), state.Hash)) return err;
  if (vorn::Error err = MakeExecutable(download.path())) return err;
  if (vorn::Error err = download.MoveTo(kPublishedName)) return err;
  ctx.out << "\nFile download succeed, and saved as " << kPublishedName
          << " in current folder, please replace current vornadm with the "
             "newly downloaded one.\n";
  return vorn::Error();
}

}  // namespace vorn::commands
