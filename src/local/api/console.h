// The local console: a web page on a port of its own where a user signs in
// with e-mail and password, creates an account, creates and revokes access
// keys and watches their apps' versions, builds, instances and run logs.
//
// The page (share/console/, built into the binary) is plain HTML, CSS and
// one script that reads JSON endpoints under /api/. Sessions live in
// memory: a restart of vorn-local signs everyone out.
//
// Web hygiene: the session cookie is HttpOnly and SameSite=Strict, named
// after the console's port (cookies do not tell ports apart); every call
// that changes something carries the session's CSRF token in the
// X-CSRF-Token header and, from a browser, an Origin of the console itself;
// there is no session before sign-in: signing in and creating an account
// carry a sign-in token instead (see kSignInTokenSeconds), so that visits
// alone never use up the sessions kept;
// every reply forbids inline script and any source but the console's own
// (Content-Security-Policy); values the server puts into HTML go through
// HtmlEscape; requests for another host name than the loopback's are
// refused, so a name rebound to 127.0.0.1 cannot reach the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "local/api/password_gate.h"
#include "local/net/server.h"
#include "local/run/instance_control.h"
#include "local/state/context.h"

namespace vorn::local {

/// `text` with &, <, >, " and ' as character references: it then stands for
/// itself in element content and in a quoted attribute value.
std::string HtmlEscape(std::string_view text);

/// `page` with each "{{name}}" replaced by HtmlEscape(values[name]); a
/// name without a value becomes empty, a "{{" without "}}" stays as it is.
std::string RenderPage(std::string_view page,
                       const std::map<std::string, std::string>& values);

/// The Content-Security-Policy of every console reply: the console's own
/// script, styles and endpoints only, no inline script or style, no frames.
inline constexpr char kConsolePolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; "
    "img-src 'self'; connect-src 'self'; form-action 'self'; "
    "base-uri 'none'; frame-ancestors 'none'";

/// How long a sign-in token lasts, in seconds of the services' clock. A
/// sign-in token is what a browser without a session signs in or creates
/// an account with: "<time>.<nonce>.<mac>", the mac an HMAC-SHA256 of the
/// time and nonce under a key of this process alone, so that checking one
/// needs no state on the server. It comes with the page (and from GET
/// /api/signin-token) both as a cookie and in the page, and must come back
/// in X-CSRF-Token equal to the cookie's.
inline constexpr int64_t kSignInTokenSeconds = 600;

struct ConsoleOptions {
  /// How long a session lasts after it began, in seconds of the services'
  /// clock.
  int64_t session_lifetime = 12 * 3600;
  /// Sessions kept at most (signed in, as there is no other kind); beyond
  /// it the oldest go first.
  size_t max_sessions = 10000;
};

/// The console's routes and its sessions. Thread safe: the handlers run on
/// the server's worker threads, several at once.
class Console {
 public:
  /// `ctx` (with its store and supervisor) must outlive the console, and
  /// the console the gate's answers: stop `passwords` before the console
  /// goes. Sign-ins are checked by `passwords`, and new accounts' passwords
  /// hashed on its threads.
  Console(Context& ctx, InstanceControl& instances, PasswordGate& passwords,
          ConsoleOptions options = ConsoleOptions());
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  /// Serves the page at "/", its assets, and the JSON endpoints under
  /// /api/ on `server`; sets the server's post-routing handler (the
  /// security headers of every reply). The console must outlive the
  /// server's loop.
  void AddRoutes(Server& server);

  /// The name of the session cookie (after the console's port, which
  /// cookies do not tell apart): the apps address keeps it from the apps.
  std::string CookieName() const;
  /// The name of the sign-in token's cookie (also after the port). It is
  /// no session: any local process may ask for a token of its own.
  std::string SignInCookieName() const;

  /// Takes the one-time ticket `ticket` of `app` (see POST
  /// /api/apps/<app>/ticket) and opens an app session for its account at
  /// that app, whose id it returns; "" when the ticket is unknown, was
  /// taken before, expired or is another app's. The app session lasts as
  /// long as the console session that asked for the ticket.
  std::string RedeemTicket(const std::string& ticket, const std::string& app);

  /// The account of app session `id` at `app`; nullopt when there is none
  /// of that app, or the console session that made it ended (sign-out,
  /// another sign-in, expiry).
  std::optional<uint32_t> AppSessionAccount(const std::string& id,
                                            const std::string& app);

 private:
  struct Session {
    uint32_t uid = 0;
    std::string csrf;
    int64_t created_at = 0;  // s
  };
  // A ticket and an app session name the account, the app and the
  // console session they came from; each ends with that session.
  struct Grant {
    uint32_t uid = 0;
    std::string app;
    std::string console_session;
    int64_t expires_at = 0;  // s
  };
  struct Call;
  using Handler = void (Console::*)(Call& call);

  // What a route asks of its caller. Every POST needs a token in
  // X-CSRF-Token (and a console Origin, when one is named): the session's,
  // or for kSignInToken routes a live sign-in token as well.
  enum class Needs {
    kNothing,      // a GET that anyone may make
    kSignInToken,  // a POST that signs in: a session or a sign-in token
    kSession,      // a signed-in session
  };

  // The checks of every route: the host, and what `needs` asks (with the
  // JSON body of a POST). False when they refused the call in call.res.
  bool Admit(Call& call, bool changes, Needs needs);
  // The route table: which handler a method and path pattern go to, and
  // what the caller needs for it.
  void Route(Server& server, const char* method, const std::string& pattern,
             Needs needs, Handler handler);

  // A fresh sign-in token, and whether `token` is one that is live now.
  std::string NewSignInToken() const;
  bool SignInTokenLive(std::string_view token) const;
  void SetSignInCookie(Reply& res, const std::string& token) const;
  void EndSignInCookie(Reply& res) const;

  std::optional<Session> FindSession(const std::string& id);
  // A fresh session for `uid` under a new id, which it returns.
  std::string NewSession(uint32_t uid, Session* out);
  void DropSession(const std::string& id);
  // Ends every console session of `uid`, and what they let into apps.
  void DropSessionsOf(uint32_t uid);
  void SetSessionCookie(Reply& res, const std::string& id) const;
  void EndSessionCookie(Reply& res) const;

  void Page(Call& call);
  void SessionInfo(Call& call);
  void SignInToken(Call& call);
  void SignIn(Call& call);
  void SignOut(Call& call);
  void SignOutEverywhere(Call& call);
  void CreateAccountCall(Call& call);
  void ListKeys(Call& call);
  void NewKey(Call& call);
  void Revoke(Call& call);
  void Apps(Call& call);
  void AppDetail(Call& call);
  void BuildLog(Call& call);
  void RunLog(Call& call);
  void EnvValue(Call& call);
  void InstanceAction(Call& call);
  void Ticket(Call& call);

  // Whether console session `id` is live and signed in as `uid`; mu_ held.
  bool LiveLocked(const std::string& id, uint32_t uid) const;

  Context& ctx_;
  InstanceControl& instances_;
  PasswordGate& passwords_;
  const ConsoleOptions options_;
  const std::string sign_in_key_;  // made with the console, never shown
  std::mutex mu_;  // guards sessions_, tickets_ and app_sessions_
  std::map<std::string, Session> sessions_;
  std::map<std::string, Grant> tickets_;
  std::map<std::string, Grant> app_sessions_;
};

}  // namespace vorn::local
