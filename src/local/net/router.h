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
/// the owner only. Any other mode is taken as PRIVATE. At PROTECTED and
/// PRIVATE apps a vorn credential that does not verify is refused
/// (kUnauthenticated, "bad credential"), and so is no vorn credential at
/// all ("credential required"); a verified account that may not:
/// kForbidden. A PUBLIC app takes every request, with the account only when
/// its credential verified.
enum class Access { kAllowed, kUnauthenticated, kForbidden };

/// The caller of one request. `account` is set exactly when the credential
/// that was sent verified.
struct Caller {
  /// The Authorization is a vorn credential: "Bearer T" with a token the
  /// account service issued (expired or not), or "Mivo AK:SIG" with an
  /// access key of any account (revoked or not). It never reaches the app;
  /// any other Authorization is the app's own and passes unchanged.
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
/// server's I/O threads, several at once, so they must be thread safe and
/// quick; they must not throw (a throw is answered 500).
struct RouterHooks {
  std::function<RouteTarget(const std::string& app)> target;
  /// Checks the request's Authorization as the hub does. The request has
  /// its body only for a "Mivo" signature over a form
  /// (application/x-www-form-urlencoded), whose body the router reads
  /// first; every other request comes with its head alone.
  std::function<Caller(const Request& req)> caller;
  /// The name of the console's session cookie, which never reaches an app
  /// and which no app may set; null or "": none.
  std::function<std::string()> console_cookie;
  /// Exchanges a one-time ticket the console handed out for `app` for the
  /// id of a new app session; "" when the ticket is unknown, was used,
  /// expired or is another app's. Null: no ticket is taken.
  std::function<std::string(const std::string& ticket, const std::string& app)>
      redeem_ticket;
  /// The account of the app session `id` at `app`; nullopt when no live
  /// session of `app` has that id (it expired, or the console session that
  /// made it ended). Null: no app session is known.
  std::function<std::optional<uint32_t>(const std::string& id,
                                        const std::string& app)>
      app_session;
};

/// The cookie of an app session: set by the router at an app's host only,
/// read there only, and never seen by any app.
inline constexpr char kAppSessionCookie[] = "vorn_app_session";

/// Where at an app's host a browser brings a ticket of the console:
/// GET /.vorn/enter?ticket=T.
inline constexpr char kTicketPath[] = "/.vorn/enter";

struct RouterOptions {
  /// The longest an exchange may pass no byte in either direction; past
  /// it the client gets 504 when no reply head came yet, and otherwise
  /// both connections close. There is no limit on an exchange as a whole.
  std::chrono::milliseconds idle{std::chrono::seconds(300)};
  /// The longest wait for the next request on a kept-alive connection.
  std::chrono::milliseconds keep_alive_idle{std::chrono::seconds(5)};
  /// Time from a request's first byte until its head is complete.
  std::chrono::milliseconds head_time{std::chrono::seconds(10)};
  /// Bytes a request's or a reply's head may take (431, or 502 for a
  /// reply, past it); at most the relay's buffer of 64 KiB.
  size_t head_bytes = 64 * 1024;
  /// Bytes a request's body may take: a longer Content-Length is refused
  /// with 413 before anything reaches the app, a chunked body that crosses
  /// it ends the app's connection.
  uint64_t max_body = uint64_t{1} << 30;
  /// The longest a connection to an instance may take to open; a port that
  /// does not take it in time counts as one that refuses.
  std::chrono::milliseconds connect_limit{std::chrono::seconds(5)};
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

/// The address of `app` at a host of its own on the apps address at
/// `port`: "http://<app>.localhost:<port>/".
std::string AppHostUrl(std::string_view app, int port);

/// The reverse proxy. Every method on /<app>/<rest> goes, with /<app>
/// stripped, to the app's running instances in turn (round robin per app);
/// "/<app>" alone is redirected to "/<app>/" (301, 308 for a method other
/// than GET and HEAD). At the host form, a Host of "<app>.localhost[:port]"
/// (exactly one label, case ignored), every target goes on as it is, with
/// no X-Forwarded-Prefix, and the app's cookies pass unchanged; another
/// *.localhost name is 404.
///
/// Browsers carry no vorn credential: at an app's host, GET kTicketPath
/// with a ticket of the console is answered 303 to "/" with the cookie
/// kAppSessionCookie (host-only, HttpOnly, SameSite=Lax) of a new app
/// session, and 403 for a ticket that does not redeem. That cookie is the
/// caller's identity at that app's host alone, where no vorn credential
/// was sent; the path form never takes a cookie as identity. An instance that
/// refuses the connection hands the request to the next one, each tried once. A
/// vorn credential (see Caller), the console's session cookie, the app
/// session's cookie and any of the router's own headers the client sent
/// (X-Vorn-Account, X-Forwarded-*, Forwarded, X-Real-IP, matched with case
/// ignored and "_" read as "-") never reach the app; the app gets
/// X-Vorn-Account (the verified caller's uid), X-Forwarded-For and X-Real-IP
/// (the client's address; the router is the edge), -Host, -Proto, -Prefix
/// ("/<app>") and Forwarded. The Host header is the client's. Hop-by-hop
/// headers and those Connection names are dropped both ways; every other header
/// passes as sent, the app's own Authorization and cookies included. Of the
/// reply, a Set-Cookie of the console's cookie or of the app session's is
/// dropped, and (at the path form) one whose
/// Path is absent or "/" gets Path=/<app>/: every app shares the one
/// origin.
///
/// Bodies are never held whole: each direction has one buffer of 64 KiB,
/// and the body's bytes pass as they came (a chunked body stays chunked),
/// except the form body of a "Mivo" signature, read first (up to 16 MiB,
/// 413 past it) so that the signature can be checked over it.
/// The router answers Expect: 100-continue itself; interim replies of the
/// app go no further.
///
/// Refusals are text/plain, the text and a line break: 400 "bad request"
/// for a head Beast's parser takes but that is ambiguous (more than one
/// Content-Length or a list, a Transfer-Encoding other than "chunked"
/// alone, a folded line, CR, LF or NUL inside a field), 501 for an unknown
/// transfer coding, 413 past the body limit, 404 "no such app" (also for a
/// first segment that is not an app name, and a hint at "/"), 401
/// "credential required" or "bad credential" with WWW-Authenticate:
/// Bearer, 403 "access denied", 502 "no instance of <app> is running", 502
/// "instances of <app> did not answer" (every instance refused, the one
/// that took the request failed, or its reply broke the rules above), 504
/// "<app> did not reply in time" (no reply head within the idle limit),
/// 500 "the app's settings could not be read" when a hook says it could
/// not tell. Once a reply's head went to the client, a failure closes both
/// connections.
///
/// A request that failed after it reached an instance is not sent again
/// elsewhere (it may have had effects), except a GET, HEAD or OPTIONS
/// without a body that found a kept-alive connection closed under it,
/// which is sent once more over a new one.
///
/// Thread safe; the router's state is shared with the connections it
/// serves, so the router itself may be destroyed while the server still
/// runs.
class AppsRouter {
 public:
  explicit AppsRouter(RouterHooks hooks, RouterOptions options = {});
  ~AppsRouter();
  AppsRouter(const AppsRouter&) = delete;
  AppsRouter& operator=(const AppsRouter&) = delete;

  /// Takes every connection of `server` (a server the caller made and
  /// listens with; it serves nothing else). Compressing a reply and cutting
  /// byte ranges out of it are the app's: Accept-Encoding and Range go on
  /// to it.
  void AddRoutes(Server& server);

  /// What the router's connections share (its hooks, options and turns).
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorn::local
