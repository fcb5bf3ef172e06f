// A strict HTTP server on the loopback for the tests of every layer: the
// test scripts a reply per method and path, the code under test talks to
// it, and the test checks afterwards what arrived.
//
// Every request is recorded, both as the library parsed it and as the bytes
// that came on the wire, so that a test can check a body's layout byte for
// byte. A request without a scripted reply gets status
// 599 and is remembered as unexpected. When the server is destroyed (with
// the test that owns it) it fails that test for every unexpected request
// and for every scripted reply that no request reached, so a test scripts
// exactly the conversation it expects. A test that means to allow either
// says so with AllowUnexpectedRequests() or AllowUnusedReplies().
//
// Test code only: the library that holds it is built with the tests and
// linked by test binaries alone.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::http::testing {

/// One request as the server saw it.
struct Recorded {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query, as sent (not decoded)
  std::string query;   // raw, without "?"; "" when absent
  httplib::Headers headers;
  /// The body as the library decoded it (chunks joined), except for a
  /// multipart form, which the library takes apart: there the bytes as sent.
  std::string body;
  /// The request line and header lines exactly as sent, each with its
  /// CRLF, without the blank line that ends them.
  std::string head;
  /// Bytes that came on the connection after this request and were no
  /// request of their own: a body longer than its announced length. Only
  /// the last request of a connection gets them, once its client closed
  /// the connection (see StrictServer::Finish). A request is recorded at
  /// all only once its body reached its announced length.
  std::string extra;
  /// Query parameters, and for a form post also the form fields, decoded.
  std::multimap<std::string, std::string> params;
  /// The client's port: equal for two requests on one kept connection.
  int remote_port = 0;

  /// First value of header `name` (case ignored), "" when absent.
  std::string Header(const std::string& name) const;
  /// How many times header `name` (case ignored) came.
  size_t Count(const std::string& name) const { return headers.count(name); }
  /// First value of parameter `name`, "" when absent.
  std::string Param(const std::string& name) const;
  /// The first line of head, without its CRLF ("POST /up HTTP/1.1").
  std::string RequestLine() const { return head.substr(0, head.find("\r\n")); }
};

using Handler =
    std::function<void(const httplib::Request&, httplib::Response&)>;

/// A handler that answers `status` with `body` of `content_type` and the
/// extra `headers`; the body goes in chunks when `chunked`, else with its
/// length (an empty one too).
Handler Answer(int status, std::string content_type, std::string body,
               httplib::Headers headers = {}, bool chunked = false);

class StrictServer {
 public:
  using Handler = testing::Handler;

  struct Options {
    /// Requests served on one connection before the server closes it. One
    /// by default: runs in one process share a connection pool, and a
    /// connection kept open would hold the server's stop for the whole
    /// keep-alive wait. A test of connection reuse asks for more.
    size_t keep_alive_max_count = 1;
  };

  /// Starts listening on 127.0.0.1 at a port of the system's choice; throws
  /// std::runtime_error when no port can be bound.
  StrictServer() : StrictServer(Options{}) {}
  explicit StrictServer(Options options);
  /// Stops the server, joins its thread, and adds a failure to the running
  /// test for each unexpected request and unused reply not allowed.
  ~StrictServer();
  StrictServer(const StrictServer&) = delete;
  StrictServer& operator=(const StrictServer&) = delete;

  /// Answers `method` on exactly `path` (no query) with `handler`, for as
  /// many requests as come; a later registration for the same pair
  /// replaces the earlier one, which then counts as unused unless a request
  /// reached it before. Safe to call while requests are served.
  void Handle(const std::string& method, const std::string& path,
              Handler handler);
  /// Answers with `status` and `body` of `content_type`.
  void Reply(const std::string& method, const std::string& path, int status,
             const std::string& body,
             const std::string& content_type = "application/json");

  int port() const { return port_; }
  /// "http://127.0.0.1:<port>" + path.
  std::string Url(const std::string& path = "") const;

  /// Every request so far, in arrival order.
  std::vector<Recorded> Requests() const;
  /// Stops serving, waits for the connections to end (taking what their
  /// clients sent before they closed), and returns every request: for a
  /// test that checks `extra`, which only comes once the client is done.
  /// The end-of-test check still runs when the server is destroyed.
  std::vector<Recorded> Finish();
  /// The requests that had no scripted reply.
  std::vector<Recorded> Unexpected() const;
  /// "METHOD path" of scripted replies that no request reached, and of
  /// those replaced before any request reached them.
  std::vector<std::string> Unused() const;

  /// Lets requests without a scripted reply pass the end-of-test check
  /// (they still get 599). For a test whose subject is such a request.
  void AllowUnexpectedRequests() { allow_unexpected_ = true; }
  /// Lets scripted replies go unused, for a test that scripts replies the
  /// code may or may not ask for.
  void AllowUnusedReplies() { allow_unused_ = true; }

 private:
  class Wire;

  void Dispatch(const httplib::Request& req, httplib::Response& res);
  void Stop();
  void CheckConversation() const;

  // Owned here, defined in the source: the library's server, reading each
  // connection through a stream that keeps its bytes.
  std::unique_ptr<Wire> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  std::map<std::pair<std::string, std::string>, int> hits_;
  std::vector<Recorded> requests_;
  std::vector<Recorded> unexpected_;
  std::vector<std::string> replaced_unused_;
  bool allow_unexpected_ = false;
  bool allow_unused_ = false;
};

}  // namespace vorn::http::testing
