// Self-update: the publishing site answers "<file>?stat" with the published
// build's metadata, whose hash is compared with the running executable's.
#include "commands/update.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "codec/etag.h"
#include "commands/errdef.h"
#include "commands/prompt.h"
#include "http/http.h"
#include "json/mapper.h"
#include "log/xlog.h"
#include "settings/settings.h"

extern char** environ;

namespace vornadm {
namespace {

#if defined(__linux__)
#define VORNADM_OS "linux"
#elif defined(__APPLE__)
#define VORNADM_OS "darwin"
#else
#define VORNADM_OS "unknown"
#endif
#if defined(__x86_64__)
#define VORNADM_ARCH "amd64"
#elif defined(__aarch64__)
#define VORNADM_ARCH "arm64"
#else
#define VORNADM_ARCH "unknown"
#endif

// The published file of the build for the platform this tool was built for.
constexpr const char kPublishedName[] = "vornadm-" VORNADM_OS "-" VORNADM_ARCH;

struct CliBinState {
  int64_t Fsize = 0;
  int64_t Uploaded = 0;
  std::string Hash;
  std::string MimeType;
};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return s;
}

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
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return vorn::Error::Msg(e.what());
  }
  return vorn::json::Decode(j, *state);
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
  return Lower(TrimSpace(line.value));
}

// Runs `argv` without a shell, with the process's standard streams; what
// the run wrote so far goes out first.
vorn::Error RunProgram(const cli::RunContext& ctx,
                       const std::vector<std::string>& argv) {
  ctx.out.flush();
  ctx.err.flush();
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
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
    return vorn::Error::Msg("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return vorn::Error::Msg("signal: " + std::string(strsignal(WTERMSIG(status))));
}

// Copies the reply body into `filepath` whatever the reply status; the hash
// check after the download tells a page of the site from the build.
vorn::Error downloadFileViaHTTP(const std::string& filepath,
                                const std::string& url) {
  std::ofstream file(filepath, std::ios::binary | std::ios::trunc);
  if (!file) {
    return vorn::Error::Msg("open " + filepath + ": " + std::strerror(errno));
  }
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
    if (!file.write(buf.data(), static_cast<std::streamsize>(n.value))) {
      err = vorn::Error::Msg("write " + filepath + ": " + std::strerror(errno));
      break;
    }
  }
  (void)body.Close();
  file.close();
  if (!err && !file) {
    err = vorn::Error::Msg("write " + filepath + ": " + std::strerror(errno));
  }
  return err;
}

// The downloaded file must be the published build: anything else (an error
// page, a cut-off transfer, a file swapped on the way) is removed.
vorn::Error VerifyDownload(const std::string& expected_hash) {
  vorn::Result<std::string> got = codec::GetEtag(kPublishedName);
  if (!got.err && got.value == expected_hash) return vorn::Error();
  std::remove(kPublishedName);
  std::string why = got.err ? got.err.Text() : "content hash " + got.value;
  return NewVornCliError(
      "", kErrCodeLocal,
      std::string("The downloaded file did not match the published build (") +
          why + ", expected " + expected_hash + "), so " + kPublishedName +
          " was removed. Please try again later.");
}

// The verified build is there to be run or moved into place at once: mode
// 0755 less the umask, as a compiler or installer would leave it.
vorn::Error MakeExecutable() {
  const mode_t mask = umask(0);
  umask(mask);
  if (chmod(kPublishedName, 0755 & ~mask) != 0) {
    return NewVornCliError("", kErrCodeLocal,
                           std::string("Failed to make ") + kPublishedName +
                               " executable: " + std::strerror(errno));
  }
  return vorn::Error();
}

vorn::Error downloadBinFile(const cli::RunContext& ctx, const std::string& url) {
  vorn::Error err = RunProgram(ctx, {"curl", url, "-o", kPublishedName});
  if (err) {
    ctx.err << "Error launching curl:  " << err.Text() << "\n";
    // -O keeps wget from naming the file "<name>.1" next to an old one.
    err = RunProgram(ctx, {"wget", "-O", kPublishedName, url});
    if (err) {
      ctx.err << "Error launching wget:  " << err.Text() << "\n";
      ctx.out << "Download the updates directly...\n";
      err = downloadFileViaHTTP(kPublishedName, url);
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
  auto logger = xlog::NewDummy();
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
        "", kErrCodeLocal, "Failed to get user input, with error: " + answer.err.Text());
  }
  if (answer.value != "yes" && answer.value != "y") return vorn::Error();
  if (vorn::Error err = downloadBinFile(ctx, url)) return err;
  if (vorn::Error err = VerifyDownload(state.Hash)) return err;
  if (vorn::Error err = MakeExecutable()) return err;
  ctx.out << "\nFile download succeed, and saved as " << kPublishedName
            << " in current folder, please replace current vornadm with the "
               "newly downloaded one.\n";
  return vorn::Error();
}

}  // namespace vornadm
