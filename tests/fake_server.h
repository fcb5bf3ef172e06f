// An HTTP server on the loopback for black-box tests: the test registers a
// reply per method and path, the binary under test talks to it through a
// hosts file, and the test checks afterwards what arrived.
//
// Every request is recorded. A request without a registered reply gets
// status 599 and is remembered as unexpected. When the server ends (with
// the test that owns it) it fails that test for every unexpected request
// and for every registered reply that no request reached, so a test scripts
// exactly the conversation it expects. A test that means to allow either
// says so with AllowUnexpectedRequests() or AllowUnusedReplies().
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::harness {

class TempDir;

/// One request as the server saw it.
struct Recorded {
  std::string method;
  std::string path;   // without the query, as sent (not decoded)
  std::string query;  // raw, without "?"; "" when absent
  httplib::Headers headers;
  std::string body;
  /// Query parameters, and for a form post also the form fields, decoded.
  std::multimap<std::string, std::string> params;

  /// First value of header `name` (case ignored), "" when absent.
  std::string Header(const std::string& name) const;
  /// First value of parameter `name`, "" when absent.
  std::string Param(const std::string& name) const;
};

class FakeServer {
 public:
  using Handler =
      std::function<void(const httplib::Request&, httplib::Response&)>;

  /// Starts listening on 127.0.0.1 at a port of the system's choice.
  FakeServer();
  /// Stops the server, joins its thread, and adds a failure to the running
  /// test for each unexpected request and unused reply not allowed.
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  /// Answers `method` on exactly `path` (no query) with `handler`; a later
  /// registration for the same pair replaces the earlier one, which then
  /// counts as unused unless a request reached it before.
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
  /// The requests that had no registered reply.
  std::vector<Recorded> Unexpected() const;
  /// "METHOD path" of registered replies that no request reached, and of
  /// those replaced before any request reached them.
  std::vector<std::string> Unused() const;

  /// Lets requests without a registered reply pass the end-of-test check
  /// (they still get 599). For a test whose subject is such a request.
  void AllowUnexpectedRequests() { allow_unexpected_ = true; }
  /// Lets registered replies go unused, for a test that scripts replies
  /// the tool may or may not ask for.
  void AllowUnusedReplies() { allow_unused_ = true; }

  /// A hosts file for --config: JSON members key -> Url(path) for each
  /// entry of `key_to_path`.
  std::string HostsJson(
      const std::map<std::string, std::string>& key_to_path) const;
  /// The four services the tool reads, all served here: acc at the root,
  /// vornhub at /v1/vorn, vornlog at /vorn/log, up at /up.
  static std::map<std::string, std::string> AllServices();
  /// Writes HostsJson(key_to_path) to dir/name and returns its full path.
  std::string WriteHostsFile(const TempDir& dir,
                             const std::string& name = "hosts.json",
                             const std::map<std::string, std::string>&
                                 key_to_path = AllServices()) const;

 private:
  void Dispatch(const httplib::Request& req, httplib::Response& res);
  void CheckConversation() const;

  httplib::Server server_;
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

}  // namespace vorn::harness
