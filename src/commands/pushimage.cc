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
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "auth/oauth.h"
#include "base/duration.h"
#include "base/local_time.h"
#include "base/quote.h"
#include "base/scope_guard.h"
#include "base/shown_text.h"
#include "cli/command.h"
#include "codec/codec.h"
#include "commands/errdef.h"
#include "commands/hub_conn.h"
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

// Turns the first SIGINT or SIGTERM into setting `cancel`, for as long as
// it lives. The signals are blocked in the calling thread before the watcher
// starts, so every thread started later inherits the block and the watcher
// alone receives them; they stay blocked afterwards, so that a late signal
// does not end the process in the middle of its clean-up.
class SignalWatcher {
 public:
  explicit SignalWatcher(http::CancelFlag cancel) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this, cancel = std::move(cancel)] {
      while (true) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0) continue;
        if (stopping_.load()) return;
        // Setting it again after the first signal changes nothing.
        cancel->store(true);
      }
    });
  }
  ~SignalWatcher() {
    stopping_.store(true);
    // A signal aimed at the watcher itself wakes its sigwait.
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  sigset_t set_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

void WriteStdLog(const cli::RunContext& ctx, std::string_view text) {
  ctx.err << vorn::StdLogLine(ctx.zone, vorn::ShownText(std::string(text)),
                              ctx.clock.Now());
  ctx.err.flush();
}

vorn::Result<docker::Client> obtainDockerCli(const vorn::Environ& environ,
                                             const http::CancelFlag& cancel) {
  vorn::Result<docker::Client> cli =
      docker::Client::New(environ.GetOrEmpty("DOCKER_HOST"), cancel);
  if (!cli.ok()) {
    return vorn::Error::Msg(
        "dockerclient.NewClient error: " +
        vorn::Quote(cli.err.Text(), vorn::QuoteStyle::kLiteral));
  }
  return cli;
}

// The cancel flag that the hub requests of a run carry: the run's own until
// the clean-up swaps in a flag of its own. Used by the command's thread only.
using FlagSlot = std::shared_ptr<http::CancelFlag>;

// Stamps the flag in `slot` on every request that passes through, so that a
// signal aborts a hub request in flight as it does a Docker one.
class CancellingTransport : public http::RoundTripper {
 public:
  CancellingTransport(http::RoundTripperPtr inner, FlagSlot slot)
      : inner_(std::move(inner)), slot_(std::move(slot)) {}
  vorn::Result<http::Response> RoundTrip(http::Request req) override {
    req.cancel = *slot_;
    return inner_->RoundTrip(std::move(req));
  }

 private:
  http::RoundTripperPtr inner_;
  FlagSlot slot_;
};

// `conn` with every request carrying the flag in `slot`. A token renewal
// sends a request of its own below the token layer, so the token layer's
// inner transport is wrapped as well (in place: the renewed token must stay
// the one token of the run).
HubConn CancellableConn(const HubConn& conn, const FlagSlot& slot) {
  http::RoundTripperPtr outer = conn.client->transport();
  if (!outer) outer = http::DefaultTransport();
  if (auto* token_layer = dynamic_cast<auth::oauth::Transport*>(outer.get())) {
    token_layer->transport =
        std::make_shared<CancellingTransport>(token_layer->inner(), slot);
  }
  HubConn cancellable = conn;
  cancellable.client = std::make_shared<http::Client>(
      std::make_shared<CancellingTransport>(std::move(outer), slot));
  return cancellable;
}

vorn::Error runPushImageCmd(const PushImageOptions& opts, const CommandEnv& env,
                            const std::vector<std::string>& args) {
  // One flag for every request of the run, the hub's and the Docker
  // Engine's; set when the command returns, or by the first signal.
  http::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  vorn::ScopeGuard cancelContext([&cancel] { cancel->store(true); });
  SignalWatcher watcher(cancel);

  Session& session = *env.session;
  log::xlog::Logger& xl = session.xl;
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
  const std::string& image = args[1];

  // The clean-up runs after an interrupt too, so it cannot share the run's
  // flag; a time limit of its own keeps a dead peer from holding the process.
  const http::CancelFlag cleanupCancel =
      std::make_shared<std::atomic<bool>>(false);
  const FlagSlot slot = std::make_shared<http::CancelFlag>(cancel);
  const HubConn conn = CancellableConn(session.conn, slot);
  const hub::Client hub = HubClient(conn);
  HubConn cleanupConn = conn;
  cleanupConn.client = std::make_shared<http::Client>(conn.client->transport());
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
      *slot = cleanupCancel;
      vorn::Error err = cleanupHub.PushDone(&xl, ret.ImageName, success, secs);
      if (err) {
        WriteStdLog(env.ctx, HubError(xl, "Push image failed: ", err,
                                      VornCMD::kPushImageDone)
                                 .Text());
      }
    });
  }
  if (vorn::Error err = CheckTargetInRegistry(ret)) return err;

  vorn::Result<docker::Client> cli = obtainDockerCli(env.ctx.env, cancel);
  if (!cli.ok()) return cli.err;
  if (vorn::Error err = CheckTargetIsNew(cli.value, ret.ImageName)) return err;
  if (vorn::Error err = tagDockerImage(cli.value, image, ret.ImageName)) {
    return err;
  }
  vorn::ScopeGuard removeTag([&] {
    docker::Client cleanup = cli.value.WithCancel(cleanupCancel);
    if (cleanup.RemoveImage(ret.ImageName, /*force=*/false,
                            /*prune_children=*/false, kCleanupLimit)) {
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
      docker::DisplayJSONMessagesStream(*stream.value, env.out());
  since = std::chrono::steady_clock::now() - start;
  if (buildErr) {
    return vorn::Error::Msg("Image push error: " + buildErr.Text() + "\n");
  }
  success = true;
  env.out() << "Push image succeed, total time elapsed "
            << vorn::FormatDuration(since, vorn::DurationStyle::kUnitLetters)
            << ", run `vornadm version <app>` to view the latest version.\n";
  return vorn::Error();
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
