/*
 * Holds what both kinds of runtime share: a timed wait for an exit status, a one-shot abort
 * signal, and helpers for names, ports and environments. StartAbort uses two mutexes: mu_ guards
 * the flag and the callback map, while running_ is held as callbacks run. Fire moves the map out
 * under mu_ and runs it under running_; a Hook whose id is no longer in the map takes running_ in
 * turn. The port helpers ask the kernel directly over IPv4 loopback and report a failure as 0 or
 * false.
 */
#include "local/run/runtime.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/os.h"

namespace vorn::local {

std::optional<int> WaitForStatus(std::unique_lock<std::mutex>& lock,
                                 std::condition_variable& cv,
                                 const std::optional<int>& status,
                                 std::chrono::milliseconds timeout) {
  auto done = [&status] { return status.has_value(); };
  // wait_for adds the timeout to the clock's now, which overflows for
  // "forever" (milliseconds::max()).
  if (timeout >= std::chrono::hours(24 * 365)) {
    cv.wait(lock, done);
  } else if (timeout > std::chrono::milliseconds::zero()) {
    // Zero and negative timeouts take neither branch, so they only read the status.
    cv.wait_for(lock, timeout, done);
  }
  return status;
}

void StartAbort::Fire() {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (fired_) return;
    fired_ = true;
    // The callbacks leave the map under mu_ but run without it, so one may call fired() or OnFire.
    // It must not drop its own Hook: the destructor would lock running_, which this thread holds.
    callbacks.swap(callbacks_);
  }
  std::lock_guard<std::mutex> running(running_);
  for (auto& [id, callback] : callbacks) callback();
}

bool StartAbort::fired() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fired_;
}

StartAbort::Hook StartAbort::OnFire(std::function<void()> callback) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!fired_) {
      const uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(callback));
      return Hook(this, id);
    }
  }
  callback();
  return Hook();
}

StartAbort::Hook::Hook(Hook&& other) noexcept
    : owner_(other.owner_), id_(other.id_) {
  // Without this, the moved-from handle's destructor would erase the callback while the new handle
  // still counts on it.
  other.owner_ = nullptr;
}

StartAbort::Hook::~Hook() {
  if (owner_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(owner_->mu_);
    if (owner_->callbacks_.erase(id_) > 0) return;
  }
  // Fire took the callback: wait until it has run.
  std::lock_guard<std::mutex> running(owner_->running_);
}

std::string NamePart(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 64)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    out += ok ? c : '-';
  }
  if (out.empty() || out[0] == '.') out.insert(0, "x");
  return out;
}

int FreeLoopbackPort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return 0;
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

bool AcceptsConnections(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0 || port <= 0 || port > 65535) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) ==
      0) {
    return true;
  }
  if (errno != EINPROGRESS) return false;
  // Loopback answers at once; the bound only keeps a stuck stack from
  // holding the caller.
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, 200) != 1) return false;
  // A failed connect makes the socket writable too, so only SO_ERROR tells an accepted connection
  // from a refused one.
  int error = 0;
  socklen_t len = sizeof error;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 &&
         error == 0;
}

std::map<std::string, std::string> LaunchEnvironment(
    const InstanceLaunch& launch) {
  std::map<std::string, std::string> env = launch.env;
  env["PORT"] = std::to_string(launch.port);
  env["VORN_APP"] = launch.app;
  env["VORN_VERSION"] = std::to_string(launch.version);
  env["VORN_INSTANCE"] = std::to_string(launch.index);
  return env;
}

}  // namespace vorn::local
