// The server core of every vorn-local address, on Asio and Beast's parser.
//
// A few I/O threads read and write every connection without ever
// blocking; handlers run on a pool of worker threads, never on an I/O
// thread. A connection holds a worker only while a handler of its request
// runs: waiting for a request, for the rest of a head or for the next
// piece of a body costs a descriptor and a small buffer, nothing else. So
// slow or idle connections, wherever they come from (every local client
// shares the one loopback address), cannot keep the workers from anybody
// else. Every wait on a client is a timer: a head has a time from its
// first byte, and any other wait (for a request, a piece of body, a write)
// an idle limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "local/net/message.h"

namespace vorn::local {

struct ServerLimits {
  /// Time from a request's first byte until its head (request line and
  /// headers) is complete; a head that takes longer is answered 400 and
  /// the connection ends.
  std::chrono::milliseconds head_time{std::chrono::seconds(10)};
  /// Bytes a request's head may take; a longer one is answered 431 and
  /// the connection ends.
  size_t head_bytes = 64 * 1024;
  /// The longest wait for the client between reads and writes: for the
  /// next request on a kept-alive connection, for the next piece of a
  /// body, for a reply to be taken. The connection ends past it.
  std::chrono::milliseconds idle_time{std::chrono::seconds(5)};
  /// Threads that run handlers, each one request at a time.
  size_t workers = 32;
  /// Threads that read and write the connections.
  size_t io_threads = 4;
  /// Connections open at once; one more is answered 503 "too many
  /// connections" and closed.
  size_t max_connections = 1024;
  /// Connections the kernel holds for the server before it accepts them.
  int backlog = 128;
  /// Requests one connection carries; the reply to the last one says
  /// "Connection: close".
  size_t requests_per_connection = 1000;
  /// How long Stop waits for the requests under way to finish.
  std::chrono::milliseconds grace{std::chrono::seconds(5)};
  /// Besides 127.0.0.1, localhost and [::1], Host may name
  /// "<app>.localhost" (the apps address).
  bool app_hosts = false;
};

/// A handler of a request whose body was read whole first.
using Handler = std::function<void(const Request& req, Reply& reply)>;

/// The answer to a request that its handler gives later (see
/// Server::PostLater), from any thread. Copies share one answer: the first
/// Send counts and later ones do nothing; once every copy is gone unsent,
/// the request is answered 500.
class LaterReply {
 public:
  struct State;
  explicit LaterReply(std::shared_ptr<State> state);
  void Send(Reply reply) const;

 private:
  std::shared_ptr<State> state_;
};

/// A handler that answers later: until the reply is sent the connection
/// waits, holding no worker and no timer of its own, and `req` stays valid.
using LaterHandler = std::function<void(const Request& req, LaterReply reply)>;

/// The reading of one body by a route that takes it as it comes. Its calls
/// run on worker threads, one after the other, never two at once.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  /// The next bytes of the body. False once it has replied (a refusal,
  /// say): the rest of the body is left unread and the connection ends.
  virtual bool Take(std::string_view piece, Reply& reply) = 0;
  /// The body came whole: the reply.
  virtual void Finish(Reply& reply) = 0;
};

/// A route that takes its body as it comes: called with the request's head
/// (no body); returns null once it has replied from the head alone.
using StreamHandler = std::function<std::unique_ptr<BodyStream>(
    const Request& head, Reply& reply)>;

struct TakenConnection;

/// Takes over each connection as it is accepted (for an address that reads
/// and writes HTTP itself); it may keep the connection as long as it likes.
using ConnectionTaker = std::function<void(std::unique_ptr<TakenConnection>)>;

/// The check of every request's head, before its body is read: true when
/// it refused the request in `reply` (the body is then left unread and the
/// connection ends). It may set headers of `reply` that any answer keeps.
using HeadCheck = std::function<bool(const Request& head, Reply& reply)>;

class Server {
 public:
  explicit Server(ServerLimits limits);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Routes, tried in the order added: `pattern` is a regular expression
  /// the whole decoded path must match; its groups become Request::matches.
  /// A GET route answers HEAD too (without the body).
  void Get(const std::string& pattern, Handler handler);
  void Post(const std::string& pattern, Handler handler);
  void Put(const std::string& pattern, Handler handler);
  void Patch(const std::string& pattern, Handler handler);
  void Delete(const std::string& pattern, Handler handler);
  void Options(const std::string& pattern, Handler handler);
  void PostStream(const std::string& pattern, StreamHandler handler);
  /// A POST route whose handler answers when it is ready (after a delay,
  /// say) rather than when it returns.
  void PostLater(const std::string& pattern, LaterHandler handler);

  /// Set before Start: every connection goes to `taker`, none to the
  /// routes. The connection limit counts them until their slot is let go.
  void TakeConnections(ConnectionTaker taker);

  /// Set before Start; none by default.
  void SetHeadCheck(HeadCheck check);
  /// Bytes a body may take (1 MiB by default); a longer one is refused
  /// with 413, from its Content-Length before it is read.
  void SetMaxBody(uint64_t bytes);
  /// Called on every reply of a handler, last (headers every answer
  /// carries).
  void SetAfterHandler(Handler after);

  /// Binds to `host`:`port` (0: a port the kernel picks) and listens. The
  /// port, or -1 when the address cannot be had (it is in use, say).
  int Bind(const std::string& host, int port);
  /// Starts serving on the bound address.
  void Start();
  /// Stops taking connections, ends those waiting for a request, lets the
  /// requests under way finish within the grace time, then ends the rest.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::local
