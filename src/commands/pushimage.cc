// `vornadm pushimage`: tags a locally built image with the name the hub
// hands out, pushes it to the cloud's registry through the local Docker
// Engine while showing the engine's progress, removes the temporary tag
// again and, when the hub asks for it, reports the outcome.
#include "commands/pushimage.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/fatal_signal.h"
#include "base/quote.h"
#include "base/scope_guard.h"
#include "base/shown_text.h"
#include "cli/command.h"
#include "codec/codec.h"
#include "commands/build_wait.h"
#include "commands/errdef.h"
#include "commands/hub_conn.h"
#include "commands/output.h"
#include "commands/push_target.h"
#include "commands/session.h"
#include "commands/subcommands.h"
#include "commands/utils.h"
#include "http/http.h"
#include "log/xlog.h"

namespace vorn::commands {
namespace {

// The registry account the tool pushes as; the hub's token is its password.
constexpr char kRegistryUser[] = "__VORNADM__";
constexpr auto kLookupTimeout = std::chrono::seconds(5);
// How long each clean-up step (tag removal, completion report) may take.
constexpr std::chrono::milliseconds kCleanupLimit = std::chrono::seconds(10);

struct PushImageOptions {
  std::string desc;
};

// Turns the first of kEndingSignals into the run's cancel, for as long as
// it lives. The signals are blocked in the calling thread before the
// watcher starts, so every thread started later inherits the block and the
// watcher alone receives them while the push and its clean-up run; the
// calling thread's mask from before is put back when the watcher ends.
class SignalWatcher {
 public:
  explicit SignalWatcher(http::RunControlPtr run) {
    sigemptyset(&set_);
    for (int sig : vorn::kEndingSignals) sigaddset(&set_, sig);
    pthread_sigmask(SIG_BLOCK, &set_, &before_);
    thread_ = std::thread([this, run = std::move(run)] {
      while (true) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0) continue;
        if (stopping_.load()) return;
        // Setting it again after the first signal changes nothing.
        run->Cancel();
        interrupted_.store(true);
      }
    });
  }
  ~SignalWatcher() {
    stopping_.store(true);
    // A signal aimed at the watcher itself wakes its sigwait.
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  /// Whether a signal has arrived.
  bool interrupted() const { return interrupted_.load(); }

 private:
  sigset_t set_;
  sigset_t before_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> interrupted_{false};
  std::thread thread_;
};

// A notice of a clean-up step that failed; its texts may quote the hub's
// and the engine's words.
void WriteStdLog(const cli::RunContext& ctx, std::string_view text) {
  Notice(ctx, vorn::ShownText(std::string(text)));
}

vorn::Result<docker::Client> obtainDockerCli(http::RunServices& services) {
  vorn::Result<docker::Client> cli =
      docker::Client::New(services.environ().GetOrEmpty("DOCKER_HOST"),
                          services.EngineTransport(), services.control());
  if (!cli.ok()) {
    return vorn::Error::Msg(
        "dockerclient.NewClient error: " +
        vorn::Quote(cli.err.Text(), vorn::QuoteStyle::kLiteral));
  }
  return cli;
}

// The push, from the hub's target to the completion report; `made` is set
// to the version the report's reply names, if it names one.
vorn::Error PushImage(const PushImageOptions& opts, const CommandEnv& env,
                      const std::string& vorn, const std::string& image,
                      std::optional<int64_t>& made) {
  // A signal cancels every request of the run, the hub's and the Docker
  // Engine's, through the run's one cancel flag.
  SignalWatcher watcher(env.services.control());

  Session& session = *env.session;
  log::xlog::Logger& xl = session.xl;
  const hub::Client& hub = session.hub;
  // The clean-up runs after an interrupt too, when the run's flag is set:
  // then it goes out under a flag of its own, and a time limit of its own
  // keeps a dead peer from holding the process. Without an interrupt it
  // waits as any request of the run does.
  const http::RunControlPtr cleanupRun = std::make_shared<http::RunControl>();
  HubConn cleanupConn = session.conn;
  cleanupConn.client = std::make_shared<http::Client>(
      session.conn.client->transport(), cleanupRun);
  cleanupConn.client->set_timeout(kCleanupLimit);
  const hub::Client cleanupHub = HubClient(cleanupConn);

  vorn::Result<hub::PushRet> push = hub.Push(&xl, vorn, opts.desc);
  if (!push.ok()) {
    return HubError(xl, "Push image: ", push.err, VornCMD::kPushImage);
  }
  const hub::PushRet ret = push.value;

  // Read by the completion report; set only once the display has ended.
  bool success = false;
  std::chrono::nanoseconds since{0};
  std::optional<vorn::ScopeGuard> report;
  if (ret.UpdateState) {
    report.emplace([&] {
      int64_t secs =
          std::chrono::duration_cast<std::chrono::seconds>(since).count();
      const hub::Client& reporter = watcher.interrupted() ? cleanupHub : hub;
      vorn::Result<std::optional<int64_t>> reported =
          reporter.PushDone(&xl, ret.ImageName, success, secs);
      if (!reported.ok()) {
        WriteStdLog(env.ctx, HubError(xl, "Push image failed: ", reported.err,
                                      VornCMD::kPushImageDone)
                                 .Text());
      } else {
        made = reported.value;
      }
    });
  }
  if (vorn::Error err = CheckTargetInRegistry(ret)) return err;

  vorn::Result<docker::Client> cli = obtainDockerCli(env.services);
  if (!cli.ok()) return cli.err;
  if (vorn::Error err = CheckTargetIsNew(cli.value, ret.ImageName)) return err;
  if (vorn::Error err = tagDockerImage(cli.value, image, ret.ImageName)) {
    return err;
  }
  vorn::ScopeGuard removeTag([&] {
    const bool interrupted = watcher.interrupted();
    docker::Client cleanup =
        interrupted ? cli.value.WithCancel(cleanupRun->cancel()) : cli.value;
    if (cleanup.RemoveImage(
            ret.ImageName, /*force=*/false,
            /*prune_children=*/false,
            interrupted ? kCleanupLimit : std::chrono::milliseconds(0))) {
      WriteStdLog(env.ctx,
                  "The tagged docker image deleted failed. You could delete "
                  "the image by ` docker rmi " +
                      ret.ImageName + " ` ");
    }
  });

  const auto start = std::chrono::steady_clock::now();
  const std::string auth = genDockerAuth(ret.Token, ret.RegistryAddress);
  const docker::RepoTag target = docker::SplitRepoTag(ret.ImageName);
  // A refused first try is repeated once without credentials.
  auto credentialHook = []() -> vorn::Result<std::string> {
    return std::string();
  };
  vorn::Result<http::BodyPtr> stream =
      cli.value.PushImage(target.repository, target.tag, auth, credentialHook);
  if (!stream.ok()) return stream.err;
  vorn::ScopeGuard closeStream([&stream] { (void)stream.value->Close(); });

  vorn::Error buildErr =
      docker::DisplayJSONMessagesStream(*stream.value, PromptOut(env.ctx));
  since = std::chrono::steady_clock::now() - start;
  if (buildErr) {
    return vorn::Error::Msg("Image push error: " + buildErr.Text() + "\n");
  }
  success = true;
  PromptOut(env.ctx)
      << "Push image succeed, total time elapsed "
      << vorn::FormatDuration(since, vorn::DurationStyle::kUnitLetters)
      << ", run `vornadm version <app>` to view the latest version.\n";
  return vorn::Error();
}

vorn::Error runPushImageCmd(const PushImageOptions& opts, const CommandEnv& env,
                            const std::vector<std::string>& args) {
  if (args.empty()) {
    return NewVornCliError(
        "", kErrCodeUsage,
        "Missing vorn app name, run `vornadm list` to find one.");
  }
  if (args.size() != 2) {
    return NewVornCliError(
        "", kErrCodeUsage,
        "Missing docker image name, run `docker images` to find one.");
  }
  const std::string& vorn = args[0];
  vorn::Result<std::optional<std::chrono::seconds>> limit = WaitOf(env.ctx.env);
  if (!limit.ok()) return limit.err;
  vorn::Result<std::set<int64_t>> before =
      VersionsBefore(*env.session, vorn, limit.value);
  if (!before.ok()) return before.err;
  std::optional<int64_t> made;
  if (vorn::Error err = PushImage(opts, env, vorn, args[1], made)) return err;
  return ReportMadeVersion(env, vorn, made, before.value, limit.value);
}

}  // namespace

std::string genDockerAuth(const std::string& token,
                          const std::string& serveraddress) {
  // nlohmann's object keeps its members sorted by name.
  nlohmann::json record = {{"auth", ""},
                           {"email", ""},
                           {"password", token},
                           {"serveraddress", serveraddress},
                           {"username", kRegistryUser}};
  // Bytes that are not UTF-8 cannot stand in JSON; they become U+FFFD.
  std::string text =
      record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return codec::Base64Encode(text, codec::kBase64Url);
}

vorn::Error tagDockerImage(docker::Client& cli, const std::string& imageName,
                           const std::string& imageFullName) {
  static const std::regex kImageId("^[0-9a-z]{12}$");
  const bool isId = std::regex_match(imageName, kImageId);
  const std::string ref = imageName.find(':') == std::string::npos
                              ? imageName + ":latest"
                              : imageName;

  vorn::Result<std::vector<docker::ImageSummary>> images =
      cli.ListImages(ref, kLookupTimeout);
  if (!images.ok()) {
    if (images.err.Text().find(docker::kDeadlineExceeded) !=
        std::string::npos) {
      return vorn::Error::Msg(kNoDockerDaemon);
    }
    return images.err;
  }
  std::string source = imageName;
  if (!isId) {
    if (images.value.empty()) {
      return vorn::Error::Msg("Invalid docker image name " +
                              vorn::Quote(ref, vorn::QuoteStyle::kLiteral) +
                              " , run `docker images` to find one.");
    }
    if (images.value.size() > 1) {
      return vorn::Error::Msg(
          "More than one docker images matched, please specify the docker "
          "image name with tag, for example 'ubuntu:14.04'");
    }
    source = images.value[0].Id;
  }
  const docker::RepoTag target = docker::SplitRepoTag(imageFullName);
  return cli.TagImage(source, target.repository, target.tag);
}

std::unique_ptr<cli::Command> NewPushimageCmd(GlobalFlags& globals) {
  auto pushImageCmd = std::make_unique<cli::Command>(
      "pushimage <app> <image>",
      "Push a docker image to register the vorn offically.",
      "Push the docker image which implements the vorn offically.");
  auto opts = std::make_shared<PushImageOptions>();
  pushImageCmd->LocalFlags().String(&opts->desc, "description", 'd', "",
                                    "Description of this docker image.");
  BindBody(*pushImageCmd, globals, opts, runPushImageCmd);
  return pushImageCmd;
}

}  // namespace vorn::commands
