// The apps address of vorn-local: a reverse proxy that makes an app's
// running instances reachable at http://127.0.0.1:<apps port>/<app>/...,
// deciding first whether the caller may use the app at all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/net/message.h"
#include "local/net/server.h"

namespace vorn::local {

/// Who may use an app through its address, as the cloud means its access
/// modes: 0 PUBLIC: anyone, with or without a credential; 1 PROTECTED: the
/// owner and accounts that applied (on the app's access list); 2 PRIVATE:
/// the owner only. Any other mode is taken as PRIVATE. A credential that was
/// sent but does not verify is refused (kUnauthenticated) even for a public
/// app; no credential where one is needed: kUnauthenticated; a verified
/// account that may not: kForbidden.
enum class Access { kAllowed, kUnauthenticated, kForbidden };

/// The caller of one request. `account` is set exactly when the credential
/// that was sent verified.
struct Caller {
  bool sent_credential = false;
  std::optional<uint32_t> account;
  /// The credential could not be checked (the store failed): the request
  /// is answered 500, never as one without an account.
  bool unchecked = false;
};

Access DecideAccess(int64_t acl_mode, uint32_t owner,
                    const std::vector<uint32_t>& acl_list,
                    const Caller& caller);

/// What the router needs to know of one app at the moment of a request.
struct RouteTarget {
  /// The app could not be looked up (the store failed): the request is
  /// answered 500, never as one for an app that does not exist.
  bool unknown = false;
  bool exists = false;
  int64_t acl_mode = 2;
  uint32_t owner = 0;
  std::vector<uint32_t> acl_list;
  /// Loopback ports of the instances that run now, in instance order.
  std::vector<int> ports;
};

/// How the router learns about apps and callers. Both are called on the
/// server's worker threads, several at once, so they must be thread safe;
/// they must not throw (a throw is answered 500).
struct RouterHooks {
  std::function<RouteTarget(const std::string& app)> target;
  /// Checks the request's Authorization as the hub does. Called once the
  /// request's body has been read, so a signature over a form body can be
  /// checked.
  std::function<Caller(const Request& req)> caller;
};

struct RouterOptions {
  /// The longest an instance may take to reply, from the moment the
  /// request is sent until the reply's last byte; past it the client gets
  /// 504.
  std::chrono::milliseconds reply_limit{std::chrono::seconds(60)};
  /// The longest a connection to an instance may take to open; a port that
  /// does not take it in time counts as one that refuses.
  std::chrono::milliseconds connect_limit{std::chrono::seconds(5)};
  /// Idle kept-alive connections kept per instance port.
  size_t idle_per_port = 8;
};

/// A request target split at its app: "/app/a/b?x=1" is app "app" and
/// target "/a/b?x=1"; "/app" and "/app?x" become "/" and "/?x". The target
/// is kept raw (percent escapes as sent).
struct AppTarget {
  std::string app;
  std::string target;
};

/// The app and the target to forward, or nullopt when the first segment is
/// not an app name (one to 64 characters of [a-z0-9_-]; "/" has none).
std::optional<AppTarget> SplitAppTarget(std::string_view raw_target);

/// The reverse proxy. Every method (GET, HEAD, POST, PUT, PATCH, DELETE,
/// OPTIONS) on /<app> and /<app>/<rest> goes, with /<app> stripped, to the
/// app's running instances in turn (round robin per app); an instance that
/// refuses the connection hands the request to the next one, each tried
/// once. The client's Authorization and Cookie headers and any
/// X-Vorn-Account it sent never reach the app; the app gets X-Vorn-Account
/// (the verified caller's uid), X-Forwarded-For (the client's address; the
/// router is the edge, so any X-Forwarded-* the client sent is replaced),
/// -Host, -Proto and -Prefix ("/<app>"). The Host header is the client's.
/// Hop-by-hop headers are dropped both ways.
///
/// Refusals are text/plain, the text and a line break: 404 "no such app"
/// (also for a first segment that is not an app name, and a hint at "/"),
/// 401 "credential required" or "bad credential" with WWW-Authenticate:
/// Bearer, 403 "access denied", 502 "no instance of <app> is running", 502
/// "instances of <app> did not answer" (every instance refused, or the one
/// that took the request failed), 504 "<app> did not reply in time", 500
/// "the app's settings could not be read" when a hook says it could not
/// tell.
///
/// Replies are read whole before they are passed on. A request that failed
/// after it reached an instance is not sent again elsewhere (it may have
/// had effects), except a GET, HEAD or OPTIONS that found a kept-alive
/// connection closed under it, which is sent once more over a new one.
///
/// Thread safe; the router's state is shared with the handlers it adds, so
/// the router itself may be destroyed while the server still runs.
class AppsRouter {
 public:
  explicit AppsRouter(RouterHooks hooks, RouterOptions options = {});
  ~AppsRouter();
  AppsRouter(const AppsRouter&) = delete;
  AppsRouter& operator=(const AppsRouter&) = delete;

  /// Adds the routes for every path to `server` (a server the caller made
  /// and listens with; it should serve nothing else). Compressing a reply
  /// and cutting byte ranges out of it are the app's: Accept-Encoding and
  /// Range go on to it.
  void AddRoutes(Server& server);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorn::local
