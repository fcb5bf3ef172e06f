// The connection handling of vorn-local's servers. A connection holds a
// worker thread only from the moment its request's head is complete until
// the reply is written: while it waits for a request, or while the head of
// one trickles in, it costs a descriptor and nothing else. So slow or idle
// connections, wherever they come from (every local client shares the one
// loopback address), cannot keep the workers from anybody else; each is held
// to a time and a size for its request heads instead.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace vorn::local {

struct ConnectionLimits {
  /// Time from a request's first byte until its head (request line and
  /// headers) is complete. A head that takes longer is cut off there: the
  /// library answers what came (400), and the connection ends.
  std::chrono::milliseconds head_time{std::chrono::seconds(10)};
  /// Bytes a request's head may take; a longer one is cut off as well.
  size_t head_bytes = 64 * 1024;
  /// Worker threads, each running one request at a time, from its complete
  /// head to the end of its reply. They work in groups of up to eight, each
  /// group serving the connections given to it; a new connection goes to
  /// the group that holds the fewest.
  size_t workers = 32;
  /// Connections that may be open beyond one per worker: waiting for their
  /// next request, for the rest of a head, or for a worker. A connection
  /// beyond workers + queue is answered 503 "too many connections" and
  /// closed.
  size_t queue = 128;
  /// Connections the kernel holds for the server before it accepts them
  /// (the listen backlog).
  int backlog = 128;
  /// Requests one connection carries; the reply to the last one says
  /// "Connection: close".
  size_t requests_per_connection = 1000;
};

/// An httplib server that serves its connections under `limits`, and
/// closes a connection after a reply that says "Connection: close" (a
/// request refused from its head leaves its body unread). A connection
/// waits for its next request as long as the library's keep-alive time, and
/// a request's body and reply are read and written within the library's
/// read and write times. Otherwise it behaves as httplib::Server.
///
/// Use Bind instead of the library's bind functions, then
/// listen_after_bind(); stop() ends the connections it holds (the requests
/// being run finish first).
class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(ConnectionLimits limits);
  ~GuardedServer() override;

  /// Binds to `host`:`port` (0: a port the kernel picks) and listens there
  /// with the backlog of the limits. The port, or -1 when the address cannot
  /// be had (it is in use, say).
  int Bind(const std::string& host, int port);

 private:
  class Group;
  class Reactor;

  // Called by the library's accept loop for each new connection: hands it
  // to the reactor, which then owns it.
  bool process_and_close_socket(socket_t sock) override;

  const ConnectionLimits limits_;
  // The reactor of the running accept loop (set while it runs; the loop
  // owns it).
  Reactor* reactor_ = nullptr;
};

}  // namespace vorn::local
