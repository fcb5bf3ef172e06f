#include "local/run/container_runtime.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <thread>

#include "local/run/cgroups.h"
#include "local/run/engine_client.h"
#include "local/run/line_splitter.h"
#include "local/state/text.h"

namespace vorn::local {
namespace {

using std::chrono::seconds;

// A pull may fetch large layers over a slow link; the engine reports
// progress often, so a long silence means a stuck pull.
constexpr seconds kPullLimit{30 * 60};
constexpr seconds kPullIdle{5 * 60};
// The engine's answer to a plain request.
constexpr seconds kShortLimit{30};
constexpr char kAppLabel[] = "org.vorn-local.app";
// The label that names the vorn-local (its data folder) a container is of.
constexpr char kOwnerLabel[] = "org.vorn-local.data";
// A log stream or a wait lasts as long as the container does; each read may
// wait this long before the stream is asked for again.
constexpr seconds kFollowIdle{24 * 60 * 60};

std::string RandomHex() {
  uint32_t v = 0;
  try {
    std::random_device rd;
    v = rd();
  } catch (const std::exception&) {
    v = static_cast<uint32_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(8, '0');
  for (int i = 7; i >= 0; --i, v >>= 4) s[i] = kHex[v & 15];
  return s;
}

// The engine's log stream of a container without a terminal: frames of an
// 8-byte head (the stream: 1 stdout, 2 stderr; then the payload's size,
// big-endian, in bytes 4-7) and their payload.
class FrameReader {
 public:
  template <class Payload>
  void Feed(std::string_view data, Payload&& payload) {
    while (!data.empty()) {
      if (left_ == 0) {
        const size_t take = std::min(data.size(), 8 - head_len_);
        std::memcpy(head_ + head_len_, data.data(), take);
        head_len_ += take;
        data.remove_prefix(take);
        if (head_len_ < 8) return;
        head_len_ = 0;
        // Standard input never comes back; anything but stdout counts as
        // standard error (3 is the engine's own error text).
        err_ = head_[0] != 1;
        left_ = (uint32_t{head_[4]} << 24) | (uint32_t{head_[5]} << 16) |
                (uint32_t{head_[6]} << 8) | uint32_t{head_[7]};
        continue;
      }
      const size_t take = std::min<size_t>(data.size(), left_);
      payload(err_, data.substr(0, take));
      left_ -= static_cast<uint32_t>(take);
      data.remove_prefix(take);
    }
  }

 private:
  unsigned char head_[8] = {};
  size_t head_len_ = 0;
  uint32_t left_ = 0;
  bool err_ = false;
};

class ContainerInstance : public RunningInstance {
 public:
  ContainerInstance(engine::Address address, std::string id, LineSink sink)
      : address_(std::move(address)),
        id_(std::move(id)),
        sink_(std::move(sink)) {}

  ~ContainerInstance() override {
    Remove(address_, id_);
    // Removal ends the log stream and the wait; the abort covers an engine
    // that no longer answers.
    abort_.Fire();
    if (follower_.joinable()) follower_.join();
  }

  // The force-removal of a container, whatever its state.
  static void Remove(const engine::Address& address, const std::string& id) {
    engine::Call c;
    c.method = "DELETE";
    c.path = std::string(engine::kApi) + "/containers/" + id + "?force=1";
    c.idle_limit = kShortLimit;
    c.time_limit = kShortLimit;
    (void)engine::Send(address, c);
  }

  Error StartFollower() {
    try {
      follower_ = std::thread([this] { Follow(); });
    } catch (const std::exception& e) {
      return Error::Msg(std::string("log thread: ") + e.what());
    }
    return Error();
  }

  std::optional<int> Wait(std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> lock(mu_);
    return WaitForStatus(lock, cv_, status_, timeout);
  }

  void Terminate() override { Signal("SIGTERM"); }
  void Kill() override { Signal("SIGKILL"); }
  pid_t pid() const override { return 0; }
  std::string Describe() const override {
    return "container " + id_.substr(0, 12);
  }

 private:
  void Signal(const char* sig) {
    engine::Call c;
    c.method = "POST";
    c.path = std::string(engine::kApi) + "/containers/" + id_ +
             "/kill?signal=" + sig;
    c.idle_limit = seconds(10);
    c.time_limit = seconds(10);
    // A container that no longer runs refuses (409); nothing to do then.
    (void)engine::Send(address_, c);
  }

  void Deliver(bool err, std::string_view line) {
    if (!sink_) return;
    try {
      sink_(err, line);
    } catch (...) {
      // A sink that throws loses its line, not the instance's others.
    }
  }

  // The container's output until it ends, then its exit status.
  void Follow() {
    LineSplitter split[2];
    FrameReader frames;
    auto on_body = [&](std::string_view data) {
      frames.Feed(data, [&](bool err, std::string_view payload) {
        split[err].Feed(payload,
                        [&](std::string_view line) { Deliver(err, line); });
      });
      return true;
    };
    std::string since;
    for (;;) {
      engine::Call c;
      c.path = std::string(engine::kApi) + "/containers/" + id_ +
               "/logs?follow=1&stdout=1&stderr=1" +
               (since.empty() ? "" : "&since=" + since);
      c.idle_limit = kFollowIdle;
      c.time_limit = seconds(0);
      c.on_body = on_body;
      c.abort = &abort_;
      const auto started = std::chrono::steady_clock::now();
      Result<engine::Reply> r = engine::Send(address_, c);
      // A stream that ended is the container's end (or its removal).
      if (r.ok() || abort_.fired()) break;
      // A long silence ended the request: follow again from now on. Any
      // other failure that soon is the engine's, and following ends.
      if (std::chrono::steady_clock::now() - started <
          std::chrono::minutes(1)) {
        break;
      }
      since = std::to_string(std::time(nullptr));
    }
    for (int i = 0; i < 2; ++i) {
      split[i].Finish([&](std::string_view line) { Deliver(i == 1, line); });
    }

    int status = kUnknownContainerStatus;
    while (!abort_.fired()) {
      engine::Call c;
      c.method = "POST";
      c.path = std::string(engine::kApi) + "/containers/" + id_ + "/wait";
      c.idle_limit = kFollowIdle;
      c.time_limit = seconds(0);
      c.abort = &abort_;
      const auto started = std::chrono::steady_clock::now();
      Result<engine::Reply> r = engine::Send(address_, c);
      if (r.ok()) {
        nlohmann::json j = nlohmann::json::parse(r.value.body, nullptr, false);
        if (r.value.status == 200 && j.is_object() &&
            j.contains("StatusCode") && j["StatusCode"].is_number_integer()) {
          status = j["StatusCode"].get<int>();
        }
        break;
      }
      if (std::chrono::steady_clock::now() - started <
          std::chrono::minutes(1)) {
        break;
      }
    }

    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    cv_.notify_all();
  }

  const engine::Address address_;
  const std::string id_;
  const LineSink sink_;
  engine::Abort abort_;

  std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  std::optional<int> status_;

  std::thread follower_;  // last: starts once everything else is set
};

nlohmann::json Labels(const InstanceLaunch& launch, const std::string& owner) {
  nlohmann::json labels = {
      {kAppLabel, launch.app},
      {"org.vorn-local.instance", std::to_string(launch.index)}};
  if (!owner.empty()) labels[kOwnerLabel] = owner;
  return labels;
}

}  // namespace

ContainerRuntime::ContainerRuntime(ContainerRuntimeOptions o)
    : options_(std::move(o)) {}

Result<int> ContainerRuntime::RemoveLeftovers() {
  if (options_.owner.empty()) return 0;
  Result<engine::Address> address = engine::ParseAddress(options_.docker_host);
  if (!address.ok()) return address.err;
  engine::Call list;
  list.path = std::string(engine::kApi) + "/containers/json?all=1&filters=" +
              engine::QueryEscape(nlohmann::json{
                  {"label", {std::string(kOwnerLabel) + "=" + options_.owner}}}
                                      .dump());
  list.idle_limit = kShortLimit;
  list.time_limit = kShortLimit;
  Result<engine::Reply> listed = engine::Send(address.value, list);
  // No engine there: nothing of ours can be running on it.
  if (!listed.ok()) return 0;
  if (listed.value.status != 200) {
    return Error::Msg("list containers: " +
                      engine::ReplyError(listed.value).Text());
  }
  const nlohmann::json found =
      nlohmann::json::parse(listed.value.body, nullptr, false);
  if (!found.is_array()) {
    return Error::Msg("list containers: the engine's reply is no list");
  }
  int removed = 0;
  for (const nlohmann::json& c : found) {
    if (!c.is_object() || !c.contains("Id") || !c["Id"].is_string()) continue;
    engine::Call remove;
    remove.method = "DELETE";
    remove.path = std::string(engine::kApi) + "/containers/" +
                  engine::QueryEscape(c["Id"].get<std::string>()) + "?force=1";
    remove.idle_limit = kShortLimit;
    remove.time_limit = kShortLimit;
    Result<engine::Reply> gone = engine::Send(address.value, remove);
    if (!gone.ok()) return Error::Msg("remove container: " + gone.err.Text());
    if (gone.value.status != 204 && gone.value.status != 404) {
      return Error::Msg("remove container: " +
                        engine::ReplyError(gone.value).Text());
    }
    ++removed;
  }
  return removed;
}

Result<std::unique_ptr<RunningInstance>> ContainerRuntime::Start(
    const InstanceLaunch& launch, LineSink sink) {
  const std::string image =
      launch.image.empty() ? std::string("an instance") : launch.image;
  auto fail = [&image](const std::string& why) {
    return Error::Msg("cannot start " + image + ": " + why);
  };
  Result<engine::Address> address = engine::ParseAddress(options_.docker_host);
  if (!address.ok()) return fail(address.err.Text());
  const engine::Address& a = address.value;
  if (launch.image.empty()) return fail("no image");
  if (launch.image.find_first_of(" \t\r\n?#") != std::string::npos) {
    return fail("invalid image reference");
  }
  if (launch.port < 0 || launch.port > 65535) {
    return fail("port " + std::to_string(launch.port) + " is out of range");
  }
  if (launch.limits.cpus > 100000 ||
      launch.limits.memory_bytes > static_cast<uint64_t>(INT64_MAX)) {
    return fail("limits out of range");
  }

  const std::map<std::string, std::string> env = LaunchEnvironment(launch);
  nlohmann::json env_list = nlohmann::json::array();
  for (const auto& [name, value] : env) {
    if (name.empty() ||
        name.find_first_of(std::string("=\0", 2)) != std::string::npos) {
      return fail("invalid variable name \"" + name + "\"");
    }
    if (value.find('\0') != std::string::npos) {
      return fail("variable " + name + " holds a NUL byte");
    }
    env_list.push_back(name + "=" + value);
  }

  // A stop of the instance while it starts cuts the engine's requests
  // short: the pull above all, which may take many minutes.
  engine::Abort cut;
  std::optional<StartAbort::Hook> cut_on_abort;
  if (launch.abort != nullptr) {
    cut_on_abort.emplace(launch.abort->OnFire([&cut] { cut.Fire(); }));
  }

  // The pull: the progress stream's end is the pull's end.
  const engine::ImageRef ref = engine::SplitImage(launch.image);
  engine::Call pull;
  pull.method = "POST";
  pull.path = std::string(engine::kApi) + "/images/create?fromImage=" +
              engine::QueryEscape(ref.repository) +
              "&tag=" + engine::QueryEscape(ref.tag);
  if (!launch.registry_user.empty()) {
    pull.headers.emplace_back(
        "X-Registry-Auth",
        engine::RegistryAuth(launch.registry_user, launch.registry_password,
                             engine::RegistryOf(launch.image)));
  }
  pull.abort = &cut;
  pull.idle_limit = kPullIdle;
  pull.time_limit = kPullLimit;
  engine::ProgressStream progress;
  std::string head;  // the start of the body, for a refusal's message
  pull.on_body = [&](std::string_view data) {
    if (head.size() < 65536) head.append(data.substr(0, 65536 - head.size()));
    return progress.Feed(data);
  };
  Result<engine::Reply> pulled = engine::Send(a, pull);
  if (!pulled.ok()) return fail(pulled.err.Text());
  if (pulled.value.status != 200) {
    return fail("pull: " +
                engine::ReplyError({pulled.value.status, head}).Text());
  }
  if (Error err = progress.Finish()) return fail("pull: " + err.Text());

  nlohmann::json body = {
      {"Image", launch.image},
      {"Env", env_list},
      {"Labels", Labels(launch, options_.owner)},
      {"Tty", false},
      // An init process as PID 1 passes SIGTERM on to the app, which as
      // PID 1 itself would not get it without a handler of its own.
      {"HostConfig",
       {{"Init", true},
        {"NetworkMode", "host"},
        {"Memory", static_cast<int64_t>(launch.limits.memory_bytes)},
        {"NanoCpus", static_cast<int64_t>(launch.limits.cpus) * 1000000000},
        // As many processes and threads as a process instance may have.
        {"PidsLimit",
         launch.limits.cpus > 0
             ? static_cast<int64_t>(launch.limits.cpus * kPidsPerCpu)
             : int64_t{0}}}},
  };
  engine::Call create;
  create.method = "POST";
  create.path = std::string(engine::kApi) + "/containers/create?name=vorn-" +
                NamePart(launch.app) + "-" + std::to_string(launch.index) +
                "-" + RandomHex();
  create.content_type = "application/json";
  create.body =
      body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  create.abort = &cut;
  create.idle_limit = kShortLimit;
  create.time_limit = kShortLimit;
  Result<engine::Reply> created = engine::Send(a, create);
  if (!created.ok()) return fail(created.err.Text());
  if (created.value.status != 201) {
    return fail("create container: " +
                engine::ReplyError(created.value).Text());
  }
  nlohmann::json made =
      nlohmann::json::parse(created.value.body, nullptr, false);
  if (!made.is_object() || !made.contains("Id") || !made["Id"].is_string() ||
      made["Id"].get<std::string>().empty()) {
    return fail("create container: the engine named no container");
  }
  const std::string id = made["Id"].get<std::string>();

  // The instance owns the container from here on: destroying it removes
  // the container on every way out.
  auto instance = std::make_unique<ContainerInstance>(a, id, std::move(sink));
  engine::Call start;
  start.method = "POST";
  start.path = std::string(engine::kApi) + "/containers/" + id + "/start";
  start.abort = &cut;
  start.idle_limit = kShortLimit;
  start.time_limit = kShortLimit;
  Result<engine::Reply> started = engine::Send(a, start);
  if (!started.ok()) return fail(started.err.Text());
  if (started.value.status != 204 && started.value.status != 304) {
    return fail("start container: " + engine::ReplyError(started.value).Text());
  }
  if (Error err = instance->StartFollower()) return fail(err.Text());
  return std::unique_ptr<RunningInstance>(std::move(instance));
}

}  // namespace vorn::local
