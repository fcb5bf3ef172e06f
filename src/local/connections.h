// The connection handling of vorn-local's servers: a client gets a limited
// time and size for each request's head and a limited number of
// connections per address, so that slow or many connections from one place
// cannot hold every worker while others wait.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace vorn::local {

struct ConnectionLimits {
  /// Time from a request's first byte until its head (request line and
  /// headers) is complete; a connection that takes longer is closed.
  std::chrono::milliseconds head_time{std::chrono::seconds(10)};
  /// Bytes a request's head may take.
  size_t head_bytes = 64 * 1024;
  /// Connections open at once from one client address; one more is
  /// answered 503 and closed.
  size_t per_address = 8;
  /// Worker threads, each serving one connection at a time; more than
  /// per_address, so that one address can never hold them all.
  size_t workers = 32;
};

/// An httplib server that serves each connection under `limits`, and
/// closes a connection after a reply that says "Connection: close" (a
/// request refused from its head leaves its body unread). Otherwise it
/// behaves as httplib::Server, with the same keep-alive and read and write
/// time limits.
class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(ConnectionLimits limits);

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Whether a request (or the end of the connection) arrived within the
  // keep-alive time, with the server still running.
  bool WaitForRequest(socket_t sock) const;

  const ConnectionLimits limits_;
  std::mutex mu_;
  std::map<std::string, size_t> open_;  // connections per client address
};

}  // namespace vorn::local
