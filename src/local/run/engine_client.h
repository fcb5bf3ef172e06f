// vorn-local's client of a Docker Engine (API v1.41) over cpp-httplib:
// the container runtime's requests, and those of the tests' image helper.
// Each request is a connection of its own, so any thread may send one.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace httplib {
class Client;
}

namespace vorn::local::engine {

/// The prefix of every API path.
inline constexpr char kApi[] = "/v1.41";
/// The engine address used when none is given.
inline constexpr char kDefaultHost[] = "unix:///var/run/docker.sock";

/// Where an engine listens.
struct Address {
  /// The address as given ("unix:///var/run/docker.sock"), for messages.
  std::string text;
  /// The Unix socket's path; empty for TCP.
  std::string socket_path;
  /// Host and port for TCP.
  std::string host;
  int port = 0;
};

/// Parses "unix:///path/to/socket" or "tcp://host:port" (spoken as plain
/// HTTP); an empty value means kDefaultHost. Anything else is an error
/// naming the value.
Result<Address> ParseAddress(std::string_view docker_host);

/// Lets another thread end the requests of a Call: Fire aborts the one in
/// flight and every later one (they fail with "request aborted"). Thread
/// safe.
struct Address;
struct Call;
struct Reply;
Result<Reply> Send(const Address& address, const Call& call);

class Abort {
 public:
  void Fire();
  bool fired();

 private:
  friend Result<Reply> Send(const Address& address, const Call& call);
  std::mutex mu_;
  bool fired_ = false;
  httplib::Client* current_ = nullptr;
};

/// One request.
struct Call {
  std::string method = "GET";
  /// Path and query, under kApi ("/v1.41/containers/json").
  std::string path;
  /// Extra header fields ("X-Registry-Auth").
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type;  // of the body, when there is one
  /// The longest wait for the connection and for each read or write.
  std::chrono::seconds idle_limit{30};
  /// The whole call's limit, reply included; zero: none beyond idle_limit.
  std::chrono::seconds time_limit{60};
  /// Gets the reply's body as it arrives instead of Reply::body; returning
  /// false ends the request (its result is then ok, with what came).
  std::function<bool(std::string_view)> on_body;
  /// When set, a Fire of it aborts the call. Must outlive the call.
  Abort* abort = nullptr;
};

/// A reply of the engine.
struct Reply {
  int status = 0;
  /// The body, unless the call had on_body; at most 8 MiB are kept.
  std::string body;
};

/// Sends `call` to the engine at `address`. The errors: "no Docker Engine
/// at <address>: <reason>" when nothing answers there, "<METHOD> <path>:
/// time limit exceeded", "request aborted", or the transport's reason. A
/// reply of any status is not an error here (see ReplyError).
Result<Reply> Send(const Address& address, const Call& call);

/// The error of a reply with a failure status: the engine's "message"
/// member, else the body's text, else the status.
Error ReplyError(const Reply& reply);

/// The engine's progress stream (a pull, a push, a load): JSON messages,
/// one a line. Feed it the body; the first message that carries an error
/// ("error" or "errorDetail") ends it. Not thread safe.
class ProgressStream {
 public:
  /// False once an error message arrived (or a message could not be read).
  bool Feed(std::string_view data);
  /// The stream's error, once the body has ended; the last line is read
  /// even without a line break.
  Error Finish();

 private:
  void Line(std::string_view line);
  std::string buf_;
  Error err_;
};

/// The X-Registry-Auth value for a registry login: URL-safe base64 of
/// {"username","password","serveraddress"}.
std::string RegistryAuth(const std::string& user, const std::string& password,
                         const std::string& server);

/// An image reference cut for the API: "host:5000/vorn/app:7" is
/// {"host:5000/vorn/app", "7"}; "repo@sha256:..." is {"repo",
/// "sha256:..."}; with neither, the tag is "latest".
struct ImageRef {
  std::string repository;
  std::string tag;
};
ImageRef SplitImage(std::string_view reference);

/// The registry of a reference ("host:5000" of "host:5000/vorn/app:7"),
/// "docker.io" when its first part names no host.
std::string RegistryOf(std::string_view reference);

/// `s` escaped for a query parameter's value.
std::string QueryEscape(std::string_view s);

}  // namespace vorn::local::engine
