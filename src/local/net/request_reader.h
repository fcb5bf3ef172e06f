// Reading HTTP/1.1 requests from bytes in memory, whatever their source:
// the server core feeds it what a connection reads, a fuzzer what it
// makes up. The head is held to a size; the body comes out in pieces as
// it is framed (a length or chunks), never gathered here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/net/message.h"

namespace vorn::local {

/// A request's head as read.
struct RequestHead {
  std::string method;
  std::string target;
  /// 10 for HTTP/1.0, 11 for HTTP/1.1.
  int version = 11;
  std::vector<Header> headers;
  /// The length the head named; nullopt for chunks or no body.
  std::optional<uint64_t> content_length;
  bool chunked = false;
  /// Whether the connection may carry another request after this one.
  bool keep_alive = true;
  /// Whether the client waits for "100 Continue" before sending its body.
  bool expects_continue = false;
};

/// Why a request could not be read: the status it is answered with.
enum class ReadFault {
  kNone = 0,
  kBadRequest = 400,
  kBodyTooLarge = 413,
  kHeadTooLarge = 431,
};

/// Reads one request. Feed it bytes as they come; once the head is in,
/// every further Feed hands the body's bytes to the caller.
class RequestReader {
 public:
  /// `head_limit`: bytes the head may take (431 past it); `body_limit`:
  /// bytes the body may take (413 past it, for chunks as they come).
  RequestReader(size_t head_limit, uint64_t body_limit);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  /// Takes `data`; the body's bytes in it are appended to `*body` (which
  /// may be null while the head is still coming). Returns how many bytes
  /// were taken: fewer than given only once the request is complete (the
  /// rest starts the next one) or a fault was found.
  size_t Feed(std::string_view data, std::string* body);

  bool head_done() const;
  /// The whole request, body included, has been read.
  bool done() const;
  ReadFault fault() const;
  /// Whether any byte of this request came yet.
  bool started() const;
  /// Valid once head_done().
  const RequestHead& head() const;

 private:
  class Parser;
  std::unique_ptr<Parser> parser_;
  // The head's bytes until it is complete: the parser reads a head from
  // one piece.
  std::string pending_;
  size_t head_limit_;
  ReadFault fault_ = ReadFault::kNone;
  bool started_ = false;
};

/// Whether a Host header's value names this machine's loopback
/// (127.0.0.1, localhost or [::1], with any port or none), or with
/// `app_hosts` an app under "localhost" ("<app>.localhost"). A name that
/// merely resolves to the loopback (a DNS answer rebound to 127.0.0.1, say)
/// is refused: it names somebody else's site.
bool LoopbackHost(std::string_view host, bool app_hosts);

/// The Request of `head` and `body` as a handler gets it: the decoded
/// path, the raw query, and the query's and a form body's parameters.
Request MakeRequest(RequestHead head, std::string body);

/// Gives `req` its body, and the body's parameters when it is a form.
void AddBody(Request& req, std::string body);

/// Reads every request in `bytes`, one after the other, as a connection
/// would (for tests and fuzzers): the requests complete, then the fault
/// that ended the reading (kNone when the bytes ran out cleanly).
struct ReadAll {
  std::vector<Request> requests;
  ReadFault fault = ReadFault::kNone;
};
ReadAll ReadRequests(std::string_view bytes, size_t head_limit,
                     uint64_t body_limit);

}  // namespace vorn::local
