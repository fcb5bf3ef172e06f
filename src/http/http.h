// The HTTP layer: requests, replies with streamed bodies, round trippers that
// chain like decorators, and a client that follows redirects.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/environ.h"
#include "base/error.h"

namespace vorn::http {

using vorn::Error;
using vorn::Result;

/// Header fields by canonical name ("content-type" -> "Content-Type"); each
/// name keeps its values in the order they were added.
class Header {
 public:
  static std::string Canonical(std::string_view name);

  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  /// First value, or "" when absent.
  std::string Get(std::string_view name) const;
  /// All values, empty when absent.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::map<std::string, std::vector<std::string>>& fields() const {
    return fields_;
  }

 private:
  std::map<std::string, std::vector<std::string>> fields_;
};

/// A pull reader. Read returns the number of bytes placed in `buf` (at most
/// `n`); 0 means the end of the stream. Errors are final.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

/// A body stream. The holder closes it exactly once; destroying an unclosed
/// body closes it.
class Body : public Reader {
 public:
  virtual Error Close() = 0;
};
using BodyPtr = std::unique_ptr<Body>;

/// A body over bytes in memory that can be read again from the start:
/// transports that must see a body before it is sent (signing) use it
/// without copying.
class BytesBody : public Body {
 public:
  explicit BytesBody(std::string bytes)
      : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}
  /// A body over bytes another body already holds (a redirect resends them
  /// this way without copying). `bytes` must not be null.
  explicit BytesBody(std::shared_ptr<const std::string> bytes)
      : bytes_(std::move(bytes)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  Error Close() override { return Error(); }
  const std::string& bytes() const { return *bytes_; }
  const std::shared_ptr<const std::string>& shared_bytes() const {
    return bytes_;
  }
  void Rewind() { pos_ = 0; }

 private:
  std::shared_ptr<const std::string> bytes_;
  size_t pos_ = 0;
};

/// The most bytes of one reply body that the tool holds in memory: a peer
/// that sends more is refused rather than allowed to exhaust memory.
inline constexpr size_t kMaxReplyBody = size_t{64} << 20;

/// The error of a body longer than `limit`: "the reply body is larger than
/// 64 MiB".
Error BodyTooLarge(size_t limit);

/// A reader over `inner` (borrowed, must outlive it) that passes at most
/// `limit` bytes and then fails with BodyTooLarge(limit) when `inner` has
/// more; a body of exactly `limit` bytes ends normally. It reads at most one
/// byte past the limit.
class LimitedReader : public Reader {
 public:
  LimitedReader(Reader& inner, size_t limit)
      : inner_(inner), left_(limit), limit_(limit) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  Reader& inner_;
  size_t left_;
  size_t limit_;
};

/// Reads `body` to its end into a string. A body longer than `limit` fails
/// with BodyTooLarge(limit), the first `limit` bytes coming with the error;
/// so does a read error, with what was read before it.
Result<std::string> ReadAll(Reader& body, size_t limit = kMaxReplyBody);
/// Reads and discards the rest of `body`.
Error Drain(Reader& body);

/// Set from another thread (or a signal watcher) to abort a request in
/// flight; the transport then fails it with "request cancelled".
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

/// The cancel flag and the deadline of one run, which every client of the
/// run stamps on its requests. Thread-safe: a signal watcher may set the
/// flag, and another thread move the deadline, while requests are in flight.
class RunControl {
 public:
  using Clock = std::chrono::steady_clock;

  RunControl() : cancel_(std::make_shared<std::atomic<bool>>(false)) {}
  RunControl(const RunControl&) = delete;
  RunControl& operator=(const RunControl&) = delete;

  /// Never null; set once, it stays set.
  const CancelFlag& cancel() const { return cancel_; }
  void Cancel() const { cancel_->store(true); }
  bool cancelled() const { return cancel_->load(); }

  /// Every request of the run must be done by `at`; a later call replaces
  /// it.
  void SetDeadline(Clock::time_point at) {
    deadline_.store(
        at.time_since_epoch().count() == 0 ? 1 : at.time_since_epoch().count());
  }
  void ClearDeadline() { deadline_.store(0); }
  /// The time left until the deadline (at least 1 ms once it passed), or 0
  /// for no deadline.
  std::chrono::milliseconds Left() const;

 private:
  CancelFlag cancel_;
  std::atomic<Clock::rep> deadline_{0};  // 0: none
};
using RunControlPtr = std::shared_ptr<RunControl>;

struct Request {
  std::string method = "GET";
  std::string url;  // absolute: scheme://host[:port]/path?query
  Header header;
  BodyPtr body;                // null: no body
  int64_t content_length = 0;  // -1: unknown (sent chunked)
  /// When not empty, the connection goes to this Unix socket; the URL's host
  /// is then only the Host header.
  std::string unix_socket;
  CancelFlag cancel;
  /// Limit for the whole exchange, reply body included; 0: none.
  std::chrono::milliseconds timeout{0};
  /// Set by the client on a redirect hop to another host than the first
  /// request's: transports must not add credentials to such a hop.
  bool foreign_redirect = false;
  /// The body holds a credential (a password, a refresh token): a 307 or
  /// 308 that would re-send it to another scheme, host or port than the
  /// first request's is not followed, and Client::Do fails instead.
  bool body_carries_credential = false;
};

struct Response {
  int status_code = 0;
  /// "Not Found"; the standard phrase when the server sent none.
  std::string reason;
  Header header;
  /// -1: not announced (no Content-Length, or sent chunked); 0 whenever the
  /// status (1xx, 204, 304) rules out a body. A HEAD reply keeps the length
  /// its header announces.
  int64_t content_length = -1;
  BodyPtr body;  // never null for a reply; the caller closes it

  /// "404 Not Found".
  std::string Status() const;
};

/// The error of a request whose time limit (Request.timeout, or the
/// transport's connect or TLS limit) ran out before the exchange was done.
class TimeoutError : public vorn::MessageError {
 public:
  using MessageError::MessageError;
};

/// The error of a request that found no peer to connect to (nothing
/// listening, no such socket, a host name that does not resolve).
class ConnectError : public vorn::MessageError {
 public:
  using MessageError::MessageError;
};

/// The standard reason phrase of `code`, or "" for a code without one.
std::string StatusText(int code);

/// Sends one request and returns its reply, or an error when no reply came.
/// A reply of any status is a reply, not an error.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<Response> RoundTrip(Request req) = 0;
};
using RoundTripperPtr = std::shared_ptr<RoundTripper>;

/// How much of each exchange a transport writes to standard error.
enum class TraceLevel {
  kOff,
  kApi,   // method, URL, status, duration, byte counts, header fields
  kBody,  // and the bodies that are text and shorter than kTraceBodyLimit
};

/// Settings of the libcurl transport. libcurl bounds the connection phase as
/// a whole, so for https the TLS handshake's allowance is added to the
/// connect allowance: together they limit connecting plus the handshake
/// (the handshake's allowance alone when connect_timeout is 0).
struct TransportOptions {
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
  std::chrono::milliseconds tls_handshake_timeout{0};
  std::chrono::seconds keep_alive{0};  // 0: no TCP keep-alive probes
  /// A transfer that moves no byte in either direction for this long fails
  /// with a TimeoutError naming the host; 0: never. Only the time spent
  /// waiting on the peer counts: while the reader holds a full buffer, or
  /// does not read at all, the clock stands still.
  std::chrono::milliseconds stall_limit{0};
  /// Every exchange written to `trace_out`, secrets masked (see
  /// http/trace.h); the tool's transports take the run's TraceLevelOf().
  TraceLevel trace = TraceLevel::kOff;
  /// Where the trace goes (borrowed, must outlive the transport); null:
  /// standard error.
  std::ostream* trace_out = nullptr;
  /// The variables that choose proxies (see http/proxy.h) and the CA store
  /// (ChooseTrustStore). An empty table: no proxy, and the well-known
  /// places only.
  vorn::Environ environ = vorn::Environ::Of({});
};

/// How long a peer may stay silent before a transfer of the default
/// transport fails: long enough for a hub that is slow to answer, short
/// enough that a dead peer does not hang a command.
inline constexpr std::chrono::seconds kStallLimit{120};

/// kStallLimit, or the whole number of seconds in VORNADM_STALL_SECONDS of
/// `environ` (for users on unusual links; 0 turns the limit off). A value
/// that is not such a number is ignored.
std::chrono::milliseconds StallLimitOf(const vorn::Environ& environ);

/// The transport that really sends, over libcurl: the proxy ChooseProxy
/// picks from options.environ (always handed to libcurl explicitly; loopback
/// is always direct), TLS verified, for the peer and for an https proxy
/// alike, against the store ChooseTrustStore picks from options.environ at
/// the transport's first request that needs one (such a request fails
/// without sending when there is none) and in the order TrustStore gives:
/// its hashed folder first, its bundle after a handshake that failed for
/// an unknown issuer (and for every later transfer of the transport once
/// one needed it), connections reused between
/// transfers of this transport. Only http and https are spoken; every
/// request asks for "Accept-Encoding: identity" unless it names an
/// encoding itself, and a reply body in an encoding is an error, never
/// decoded. The whole reply head must arrive within half the stall limit.
/// A proxy's failure names the proxy and the variable that named it; the
/// password of any URL in an error reads `***`.
///
/// RoundTrip returns as soon as the reply's head is complete, even when the
/// transfer broke off right after it: a break in the body, however soon it
/// comes, is an error of the body's Read. The reply body then
/// streams the rest (at most about 1 MiB is held ahead of the reader) and
/// must be closed, which ends the transfer: a body closed before its end
/// aborts the transfer and costs its connection. The request body is closed
/// by the transport, on every way out. Errors read
/// `GET "http://host/path": <what went wrong>`; a set cancel flag gives
/// `... : request cancelled`. A transport may serve several threads; one
/// reply body is used by one thread at a time.
///
/// libcurl is initialised on the first call, not at program start.
RoundTripperPtr NewCurlTransport(TransportOptions options = {});

class Client {
 public:
  /// A client without transport: every request fails without sending.
  Client() = default;
  explicit Client(RoundTripperPtr transport)
      : transport_(std::move(transport)) {}
  /// A client of a run: every request that carries no cancel flag of its
  /// own gets the run's, and the run's deadline bounds every request.
  Client(RoundTripperPtr transport, RunControlPtr run)
      : transport_(std::move(transport)), run_(std::move(run)) {}

  /// Sends `req` and follows redirects (at most max_redirects hops). On a hop
  /// to another host, the headers Authorization and Cookie are dropped and
  /// the hop is marked foreign_redirect. The reply body is the caller's.
  ///
  /// 301, 302 and 303 are followed with a GET without body (a HEAD stays a
  /// HEAD); 307 and 308 keep method and body, but only when the body is a
  /// BytesBody (or empty): another body cannot be sent twice, so the
  /// redirect reply itself is returned. When the request is marked
  /// body_carries_credential, a 307 or 308 to another scheme, host or port
  /// fails with `POST "<url>": refused to re-send a credential to "<next
  /// url>"` and nothing more is sent. A redirect reply that would need
  /// more than max_redirects requests fails with
  /// `GET "<next url>": stopped after 10 redirects`; with max_redirects <= 0
  /// redirects are not followed at all. The time limit set_timeout covers
  /// all hops together.
  Result<Response> Do(Request req);

  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }
  void set_max_redirects(int n) { max_redirects_ = n; }
  const RoundTripperPtr& transport() const { return transport_; }
  /// Null for a client outside any run.
  const RunControlPtr& run() const { return run_; }

 private:
  RoundTripperPtr transport_;
  RunControlPtr run_;
  std::chrono::milliseconds timeout_{0};  // 0: none
  int max_redirects_ = 10;
};

}  // namespace vorn::http
