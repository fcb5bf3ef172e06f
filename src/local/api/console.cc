/*
 * Serves the web console: its page and assets, and a JSON API for signing in, keys, apps, logs and
 * instances. Route registers each API handler behind Admit, which checks the Host, finds the
 * session from its cookie, and for a POST checks the token and parses the body before the handler
 * runs. Signing in and creating an account go through the password gate and answer later from its
 * callback. Sessions, tickets and app sessions live in memory under mu_; a ticket or app session
 * counts only while the console session it came from is live.
 */
#include "local/api/console.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "hub/vorncc.h"
#include "local/api/account.h"
#include "local/api/console_assets.h"
#include "local/api/hub_common.h"
#include "local/api/reply.h"
#include "local/net/router.h"
#include "local/state/text.h"

namespace vorn::local {

// The quotes are escaped along with the angle brackets, so the result can stand inside a quoted
// attribute as well as in text.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Fills "{{name}}" places in one pass over the template. For "a{{x}}b", open is 1 and close is 4,
// so the name is the one character at 3 and the scan goes on at 6. Inserted values are never
// scanned themselves, so a value holding "{{" stays plain text.
std::string RenderPage(std::string_view page,
                       const std::map<std::string, std::string>& values) {
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t open = page.find("{{", at);
    const size_t close =
        open == std::string_view::npos ? open : page.find("}}", open + 2);
    // A "{{" with no "}}" after it ends the loop, and the rest of the page is copied as it stands.
    if (close == std::string_view::npos) break;
    out += page.substr(at, open - at);
    auto value =
        values.find(std::string(page.substr(open + 2, close - open - 2)));
    // A name without a value leaves nothing behind in the page.
    if (value != values.end()) out += HtmlEscape(value->second);
    at = close + 2;
  }
  out += page.substr(at);
  return out;
}

namespace {

// Lines of a run log handed out at once.
constexpr int64_t kRunLogLines = 500;

std::string AccessText(int64_t mode) {
  switch (mode) {
    case 0:
      return "public";
    case 1:
      return "protected";
    // Numbers other than 0 and 1 are shown as private too.
    default:
      return "private";
  }
}

// The value of cookie `name` in the request's Cookie headers, "" when
// there is none.
std::string CookieValue(const Request& req, const std::string& name) {
  for (const Header& cookie : req.headers) {
    // A request may carry more than one Cookie header, so all are searched until the name is
    // found; the first match wins.
    if (!SameHeaderName(cookie.name, "Cookie")) continue;
    std::string_view rest = cookie.value;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      // When no semicolon is left, semi is npos and substr takes the whole rest; the next
      // statement then empties rest, which ends the loop.
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view()
                                            : rest.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      const size_t eq = pair.find('=');
      // The whole name is compared, so the session cookie's name does not match a longer name that
      // begins with it.
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
        return std::string(pair.substr(eq + 1));
      }
    }
  }
  return std::string();
}

// Two empty strings do not match. Without that rule, a request that sends neither the header nor
// the cookie would compare "" with "" and pass.
bool SameSecret(std::string_view a, std::string_view b) {
  return !a.empty() && a.size() == b.size() &&
         CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Whether the request names the console by a loopback name: a host name
// that some DNS answer rebinds to 127.0.0.1 must not reach the page.
bool HostAllowed(const Request& req, int port) {
  // The port is part of the comparison: for port 8080, "localhost:8080" passes, while "localhost"
  // alone or a missing Host does not.
  const std::string host = req.get_header_value("Host");
  const std::string suffix = ":" + std::to_string(port);
  return host == kLoopback + suffix || host == "localhost" + suffix;
}

// A browser names the page that sent a request in Origin; a request from
// another page is refused even before its token is looked at. Clients
// that send no Origin (scripts, curl) still need the token.
bool OriginAllowed(const Request& req) {
  if (!req.has_header("Origin")) return true;
  // Relies on Admit having checked Host first: only then does agreeing with Host mean that the
  // page came from this console.
  return req.get_header_value("Origin") ==
         "http://" + req.get_header_value("Host");
}

std::string StateText(int64_t state) { return hub::ImageState{state}.String(); }

// The mac of a sign-in token's time and nonce under `key`, in hex; "" when
// OpenSSL fails, which no token then matches.
std::string SignInMac(std::string_view key, std::string_view signed_part) {
  // EVP_MAX_MD_SIZE has room for any digest OpenSSL offers; SHA-256 fills 32 bytes of it, which
  // become 64 hex digits.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(signed_part.data()),
           signed_part.size(), mac, &size) == nullptr) {
    return std::string();
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first, then the low half: the byte 0xaf becomes "af".
    hex += kDigits[mac[i] >> 4];
    hex += kDigits[mac[i] & 15];
  }
  return hex;
}

// Cookies are added, not set: a reply may start one and end another.
void AddCookie(Reply& res, std::string cookie) {
  res.headers.push_back(Header{"Set-Cookie", std::move(cookie)});
}

// The refusal of a sign-in whose token is missing, wrong or too old. The
// page asks for a fresh one when it reads "stale" here, and tries again
// without losing what the user typed.
void ReplyStaleSignInToken(Reply& res) {
  ReplyJson(res, {{"error", "missing, wrong or expired sign-in token"},
                  {"sign_in_token", "stale"}});
  res.status = 403;
}

}  // namespace

// What one request carries from Admit to its handler: Admit fills in session_id, session and, for
// a POST, body. It refers to the request and reply by reference, so work that outlives the handler
// must copy the fields it needs and never hold the Call.
struct Console::Call {
  const Request& req;
  Reply& res;
  std::string session_id = {};
  std::optional<Session> session = {};
  nlohmann::json body = nlohmann::json::object();
  // For the routes that check or hash a password: their answer, which
  // the handler may take to send later (from the password gate's thread);
  // one still here when the handler returns gets `res`.
  std::optional<LaterReply> later = {};

  // Account number 0 stands for nobody signed in.
  uint32_t uid() const { return session ? session->uid : 0; }
  // Emptying the member tells Route that the handler now owes the answer. Call it at most once,
  // and only on routes registered with kSignInToken: on the others `later` is empty and must not
  // be dereferenced.
  LaterReply TakeLater() {
    LaterReply taken = *later;
    later.reset();
    return taken;
  }
  // A text member of the JSON body, "" when it is missing or not a text.
  std::string Field(const char* name) const {
    auto it = body.find(name);
    return it != body.end() && it->is_string() ? it->get<std::string>()
                                               : std::string();
  }
};

// The sign-in key is drawn anew for each Console, so sign-in tokens handed out before a restart no
// longer verify and the page has to fetch a fresh one.
Console::Console(Context& ctx, InstanceControl& instances,
                 PasswordGate& passwords, ConsoleOptions options)
    : ctx_(ctx),
      instances_(instances),
      passwords_(passwords),
      options_(options),
      sign_in_key_(RandomHex(32)) {}

std::string Console::CookieName() const {
  // Browsers share cookies between the ports of one host. With the port in the name, two consoles
  // on one machine do not overwrite each other's session.
  return "vorn_console_" + std::to_string(ctx_.ports.console);
}

std::string Console::SignInCookieName() const {
  return "vorn_console_signin_" + std::to_string(ctx_.ports.console);
}

// A token reads "seconds.nonce.mac", with the mac made over "seconds.nonce". Nothing is stored for
// it: SignInTokenLive can check it from its text and the key alone.
std::string Console::NewSignInToken() const {
  // The nonce keeps two visitors of the same second from sharing a token.
  const std::string signed_part =
      std::to_string(ctx_.clock.Seconds()) + "." + RandomHex(8);
  return signed_part + "." + SignInMac(sign_in_key_, signed_part);
}

bool Console::SignInTokenLive(std::string_view token) const {
  const size_t first = token.find('.');
  const size_t last = token.rfind('.');
  // Fewer than two dots means a part is missing; with exactly one, first and last are the same
  // position.
  if (first == std::string_view::npos || first == last) return false;
  int64_t issued = 0;
  if (!ParseInt(token.substr(0, first), &issued)) return false;
  const std::string_view signed_part = token.substr(0, last);
  // The mac covers everything before the last dot, so neither the time nor the nonce can be
  // changed without the key. The time read above counts for nothing until this has passed.
  if (!SameSecret(token.substr(last + 1),
                  SignInMac(sign_in_key_, signed_part))) {
    return false;
  }
  // One stamped after now (the clock was moved back) is no better than an
  // old one.
  const int64_t age = ctx_.clock.Seconds() - issued;
  return age >= 0 && age < kSignInTokenSeconds;
}

// The cookie's Max-Age equals the token's lifetime, so the browser drops the cookie at about the
// time SignInTokenLive would start refusing it.
void Console::SetSignInCookie(Reply& res, const std::string& token) const {
  AddCookie(res, SignInCookieName() + "=" + token +
                     "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                     std::to_string(kSignInTokenSeconds));
}

// Returns a copy, so the caller can use the session after the lock is released, even if another
// request drops it meanwhile.
std::optional<Console::Session> Console::FindSession(const std::string& id) {
  if (id.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  // The lifetime's last second is excluded: created at 1000 with a lifetime of 3600, a session is
  // found at 4599 and erased at 4600. LiveLocked must draw the same line.
  if (ctx_.clock.Seconds() - it->second.created_at >=
      options_.session_lifetime) {
    sessions_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

// Stores a new session, copies it to `out` and returns its id. Expired sessions are swept first,
// so that live ones are pushed out only when the table is still full.
std::string Console::NewSession(uint32_t uid, Session* out) {
  Session s{uid, RandomHex(32), ctx_.clock.Seconds()};
  std::string id = RandomHex(32);
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now = s.created_at;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = now - it->second.created_at >= options_.session_lifetime
             ? sessions_.erase(it)
             : std::next(it);
  }
  // Makes room for one more: with max_sessions 3 and three live sessions, the oldest goes and the
  // new one is the third. The empty test keeps min_element from returning end(), which must not be
  // erased, when the limit is 0.
  while (!sessions_.empty() && sessions_.size() >= options_.max_sessions) {
    auto oldest = std::min_element(
        sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
          return a.second.created_at < b.second.created_at;
        });
    sessions_.erase(oldest);
  }
  sessions_[id] = s;
  *out = s;
  return id;
}

// An unknown or empty id does no harm, so callers need not check it. The session and its grants go
// under one lock, so no ticket of it can be redeemed in between.
void Console::DropSession(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  sessions_.erase(id);
  // What the session let into apps ends with it.
  for (auto* grants : {&tickets_, &app_sessions_}) {
    std::erase_if(*grants, [&id](const auto& g) {
      return g.second.console_session == id;
    });
  }
}

// Ends every console session of the account, in whatever browser, together with the tickets and
// app sessions made for it.
void Console::DropSessionsOf(uint32_t uid) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(sessions_,
                [uid](const auto& s) { return s.second.uid == uid; });
  for (auto* grants : {&tickets_, &app_sessions_}) {
    std::erase_if(*grants,
                  [uid](const auto& g) { return g.second.uid == uid; });
  }
}

// The caller must hold mu_, which is not recursive, so locking here again would hang. An expired
// session counts as not live but stays in the table; FindSession and NewSession remove it.
bool Console::LiveLocked(const std::string& id, uint32_t uid) const {
  auto it = sessions_.find(id);
  return it != sessions_.end() && it->second.uid == uid && uid != 0 &&
         ctx_.clock.Seconds() - it->second.created_at <
             options_.session_lifetime;
}

// Trades a ticket for the id of an app session, or gives "" when the ticket is unknown, expired,
// for another app, or from a console session that has ended.
std::string Console::RedeemTicket(const std::string& ticket,
                                  const std::string& app) {
  const int64_t now = ctx_.clock.Seconds();
  std::string id = RandomHex(32);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return {};
  // Copied out because the erase below invalidates the iterator.
  Grant grant = it->second;
  // Taken once, whatever it was good for.
  tickets_.erase(it);
  if (grant.app != app || now >= grant.expires_at ||
      !LiveLocked(grant.console_session, grant.uid)) {
    return {};
  }
  // The ticket's short deadline is replaced by the end of the console session: created at 1000
  // with a lifetime of 3600, it gives 4600 whenever the ticket is redeemed. at() finds its entry
  // because LiveLocked has just seen it under the same lock.
  grant.expires_at = sessions_.at(grant.console_session).created_at +
                     options_.session_lifetime;
  std::erase_if(app_sessions_, [&](const auto& g) {
    return now >= g.second.expires_at ||
           !LiveLocked(g.second.console_session, g.second.uid);
  });
  // Unlike NewSession, a full table turns the newcomer away and evicts no live entry. The ticket
  // is used up by then, so the user needs a new one.
  if (app_sessions_.size() >= options_.max_sessions) return {};
  app_sessions_[id] = std::move(grant);
  return id;
}

std::optional<uint32_t> Console::AppSessionAccount(const std::string& id,
                                                   const std::string& app) {
  const int64_t now = ctx_.clock.Seconds();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = app_sessions_.find(id);
  if (it == app_sessions_.end()) return std::nullopt;
  const Grant& g = it->second;
  // The console session is checked on each call, so an app session stops working as soon as its
  // console session is gone, whatever its own deadline says.
  if (now >= g.expires_at || !LiveLocked(g.console_session, g.uid)) {
    app_sessions_.erase(it);
    return std::nullopt;
  }
  // An id used with another app is refused but kept, since it is still good for its own app.
  if (g.app != app) return std::nullopt;
  return g.uid;
}

// Without a Max-Age the browser keeps this only for its own session; the lifetime proper is
// enforced by FindSession.
void Console::SetSessionCookie(Reply& res, const std::string& id) const {
  AddCookie(res,
            CookieName() + "=" + id + "; Path=/; HttpOnly; SameSite=Strict");
}

// Max-Age=0 makes the browser delete the cookie. The name and Path must be those of
// SetSessionCookie, or the browser would treat it as a different cookie.
void Console::EndSessionCookie(Reply& res) const {
  AddCookie(res,
            CookieName() + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
}

void Console::EndSignInCookie(Reply& res) const {
  AddCookie(res, SignInCookieName() +
                     "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
}

// Runs before each handler. On false the reply is already written and the handler must not run.
bool Console::Admit(Call& call, bool changes, Needs needs) {
  const Request& req = call.req;
  Reply& res = call.res;
  if (!HostAllowed(req, ctx_.ports.console)) {
    ReplyError(res, 421, "this console answers to 127.0.0.1 only");
    return false;
  }
  // Looked up for routes that need no session too: Page and SessionInfo show who is signed in, and
  // SignIn drops the session it finds.
  call.session_id = CookieValue(req, CookieName());
  call.session = FindSession(call.session_id);
  if (changes) {
    const std::string sent = req.get_header_value("X-CSRF-Token");
    // The sent token is compared with the one kept in the session, not with a cookie. On sign-in
    // routes either proof is enough, so a user who is already signed in can sign in again.
    const bool by_session =
        call.session && SameSecret(sent, call.session->csrf);
    // The double submit: a page of another site can neither read the
    // cookie nor send the header, and the mac says this process made it.
    const bool by_sign_in_token =
        needs == Needs::kSignInToken &&
        SameSecret(sent, CookieValue(req, SignInCookieName())) &&
        SignInTokenLive(sent);
    if (!OriginAllowed(req)) {
      ReplyError(res, 403, "missing or wrong CSRF token");
      return false;
    }
    if (!by_session && !by_sign_in_token) {
      // Only sign-in routes get the "stale" answer, because only there can the page cure it by
      // fetching another token.
      if (needs == Needs::kSignInToken) {
        ReplyStaleSignInToken(res);
      } else {
        ReplyError(res, 403, "missing or wrong CSRF token");
      }
      return false;
    }
    // An empty body leaves the empty object in place, so Field then gives "" for each name.
    if (!req.body.empty()) {
      try {
        call.body = nlohmann::json::parse(req.body);
      } catch (const nlohmann::json::exception&) {
        // Null is not an object, so text that does not parse and JSON of another kind end in the
        // same 400.
        call.body = nullptr;
      }
      if (!call.body.is_object()) {
        ReplyError(res, 400, "the body is not a JSON object");
        return false;
      }
    }
  }
  // In practice this answers GET requests: a POST without a session has already been refused with
  // 403 by the token check.
  if (needs == Needs::kSession && call.uid() == 0) {
    ReplyError(res, 401, "not signed in");
    return false;
  }
  return true;
}

// Any method other than "POST" is registered as GET, and a kSignInToken route is registered as a
// POST whatever the method says.
void Console::Route(Server& server, const char* method,
                    const std::string& pattern, Needs needs, Handler handler) {
  const bool changes = std::string_view(method) == "POST";
  if (needs == Needs::kSignInToken) {
    // Signing in and making an account check or hash a password, which
    // the password gate does in its own time: the worker is let go.
    server.PostLater(pattern,
                     [this, handler](const Request& req, LaterReply later) {
                       Reply res;
                       Call call{req, res};
                       call.later = later;
                       if (Admit(call, true, Needs::kSignInToken))
                         (this->*handler)(call);
                       // Sends `res` when Admit refused or the handler left `later` in place. If
                       // the handler took it, the answer comes from the gate's callback and this
                       // `res` is dropped.
                       if (call.later) call.later->Send(std::move(res));
                     });
    return;
  }
  auto wrapped = [this, changes, needs, handler](const Request& req,
                                                 Reply& res) {
    Call call{req, res};
    if (Admit(call, changes, needs)) (this->*handler)(call);
  };
  if (changes) {
    server.Post(pattern, wrapped);
  } else {
    server.Get(pattern, wrapped);
  }
}

void Console::AddRoutes(Server& server) {
  server.SetAfterHandler([](const Request&, Reply& res) {
    res.set_header("Content-Security-Policy", kConsolePolicy);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cross-Origin-Opener-Policy", "same-origin");
    res.set_header("Cross-Origin-Resource-Policy", "same-origin");
    // Keeps a Cache-Control the handler chose, as the assets below do with "no-cache"; replies
    // without one may hold keys or tokens and must not be stored.
    if (!res.has_header("Cache-Control")) {
      res.set_header("Cache-Control", "no-store");
    }
  });
  for (const char* name : {"console.css", "console.js"}) {
    // Capturing the bare pointer is enough, since the names are string literals and live as long
    // as the program.
    server.Get(std::string("/") + name, [name](const Request&, Reply& res) {
      std::optional<std::string_view> body = ConsoleAsset(name);
      const std::string_view n = name;
      res.set_header("Cache-Control", "no-cache");
      res.set_content(std::string(body.value_or("")),
                      n.substr(n.size() - 3) == ".js"
                          ? "text/javascript; charset=utf-8"
                          : "text/css; charset=utf-8");
    });
  }
  // The groups of the patterns are numbered from here: matches[1] is the app, matches[2] the
  // version, variable or instance, and matches[3] the action. A new group in front would shift
  // them in the handlers.
  const std::string app = std::string("/api/apps/") + kSeg;
  using enum Needs;
  Route(server, "GET", "/", kNothing, &Console::Page);
  Route(server, "GET", "/api/session", kNothing, &Console::SessionInfo);
  Route(server, "GET", "/api/signin-token", kNothing, &Console::SignInToken);
  Route(server, "POST", "/api/signin", kSignInToken, &Console::SignIn);
  Route(server, "POST", "/api/signout", kSession, &Console::SignOut);
  Route(server, "POST", "/api/signout/everywhere", kSession,
        &Console::SignOutEverywhere);
  Route(server, "POST", "/api/accounts", kSignInToken,
        &Console::CreateAccountCall);
  Route(server, "GET", "/api/keys", kSession, &Console::ListKeys);
  Route(server, "POST", "/api/keys", kSession, &Console::NewKey);
  Route(server, "POST", "/api/keys/revoke", kSession, &Console::Revoke);
  Route(server, "GET", "/api/apps", kSession, &Console::Apps);
  Route(server, "GET", app, kSession, &Console::AppDetail);
  Route(server, "GET", app + "/versions/([0-9]+)/log", kSession,
        &Console::BuildLog);
  Route(server, "GET", app + "/runlog", kSession, &Console::RunLog);
  Route(server, "GET", app + "/env/" + kSeg, kSession, &Console::EnvValue);
  Route(server, "POST", app + "/instances/([0-9]+)/(start|stop|restart)",
        kSession, &Console::InstanceAction);
  Route(server, "POST", app + "/ticket", kSession, &Console::Ticket);
}

void Console::Page(Call& call) {
  // No session before sign-in: the page of a visitor carries a sign-in
  // token where a session's CSRF token would be.
  std::string csrf;
  if (call.session) {
    csrf = call.session->csrf;
  } else {
    csrf = NewSignInToken();
    // The same token goes into the page and the cookie, since Admit compares the header the page
    // sends with this cookie.
    SetSignInCookie(call.res, csrf);
  }
  std::string email;
  if (call.uid() != 0) {
    vorn::Result<std::optional<AccountRow>> a = ctx_.store->Account(call.uid());
    if (StoreFailed(call.res, a)) return;
    // When the account's row is gone, the address stays empty and the page is still served.
    if (a.value) email = a.value->email;
  }
  call.res.set_content(
      RenderPage(ConsoleAsset("index.html").value_or(""),
                 {{"csrf", csrf},
                  {"email", email},
                  {"signed_in", call.uid() != 0 ? "yes" : "no"}}),
      "text/html; charset=utf-8");
}

void Console::SessionInfo(Call& call) {
  nlohmann::json out{{"signed_in", call.uid() != 0}};
  if (call.uid() != 0) {
    out["uid"] = call.uid();
    vorn::Result<std::optional<AccountRow>> a = ctx_.store->Account(call.uid());
    if (StoreFailed(call.res, a)) return;
    if (a.value) out["email"] = a.value->email;
  }
  ReplyJson(call.res, out);
}

void Console::SignInToken(Call& call) {
  const std::string token = NewSignInToken();
  SetSignInCookie(call.res, token);
  ReplyJson(call.res, {{"token", token}});
}

// The gate calls back after this handler may have returned, so the callback owns copies of the
// answer and the old session id and touches nothing of `call`.
void Console::SignIn(Call& call) {
  passwords_.Submit(
      call.Field("email"), call.Field("password"),
      [this, later = call.TakeLater(),
       planted = call.session_id](vorn::Result<std::optional<uint32_t>> found) {
        Reply res;
        if (!found.ok()) {
          ReplyStoreError(res, found.err);
        } else if (!found.value) {
          ReplyError(res, 401, "wrong e-mail address or password");
        } else {
          // A new id on every sign-in: an id someone planted before it (a
          // page of the apps address may set cookies for this host) stays
          // anonymous.
          DropSession(planted);
          Session fresh;
          SetSessionCookie(res, NewSession(*found.value, &fresh));
          // From here on the session's own CSRF value does the work, and the sign-in token is no
          // longer needed.
          EndSignInCookie(res);
          ReplyJson(res, {{"uid", *found.value}, {"csrf", fresh.csrf}});
        }
        later.Send(std::move(res));
      });
}

void Console::SignOut(Call& call) {
  DropSession(call.session_id);
  EndSessionCookie(call.res);
  ReplyJson(call.res, nlohmann::json::object());
}

// The account's tokens first: should the store fail, the user is still
// signed in here and may try again.
void Console::SignOutEverywhere(Call& call) {
  if (vorn::Error err = ctx_.store->EndTokensOf(call.uid())) {
    ReplyStoreError(call.res, err);
    return;
  }
  // This includes the session making the call, which is why its cookie is ended too.
  DropSessionsOf(call.uid());
  EndSessionCookie(call.res);
  ReplyJson(call.res, nlohmann::json::object());
}

// The new password is hashed on the password gate's threads, which bound
// how many hashes run at once.
void Console::CreateAccountCall(Call& call) {
  passwords_.Run([this, later = call.TakeLater(), email = call.Field("email"),
                  password = call.Field("password"),
                  planted = call.session_id] {
    Reply res;
    vorn::Result<NewAccountKeys> added =
        CreateAccount(*ctx_.store, email, password, false);
    // A store failure is the server's and is replied as such; other errors concern what the user
    // typed, so their text goes back with a 400.
    if (!added.ok() && added.err.As<StoreError>() != nullptr) {
      ReplyStoreError(res, added.err);
    } else if (!added.ok()) {
      ReplyError(res, 400, added.err.Text());
    } else {
      DropSession(planted);
      Session fresh;
      SetSessionCookie(res, NewSession(added.value.uid, &fresh));
      EndSignInCookie(res);
      ReplyJson(res, {{"uid", added.value.uid},
                      {"email", email},
                      {"access_key", added.value.access_key},
                      {"secret_key", added.value.secret_key}});
    }
    later.Send(std::move(res));
  });
}

// Revoked keys are listed as well, marked as such. The secret key is left out: it is shown only in
// the reply that creates the pair.
void Console::ListKeys(Call& call) {
  nlohmann::json keys = nlohmann::json::array();
  vorn::Result<std::vector<KeyRow>> rows = ctx_.store->KeysOf(call.uid());
  if (StoreFailed(call.res, rows)) return;
  for (const KeyRow& k : rows.value) {
    keys.push_back({{"access_key", k.access_key},
                    {"created", FormatUtc(k.created_at)},
                    {"revoked", k.revoked}});
  }
  ReplyJson(call.res, {{"keys", keys}});
}

void Console::NewKey(Call& call) {
  vorn::Result<NewAccountKeys> key =
      CreateKey(*ctx_.store, call.uid(), ctx_.clock.Seconds());
  if (!key.ok()) {
    ReplyError(call.res, 500, key.err.Text());
    return;
  }
  ReplyJson(call.res, {{"access_key", key.value.access_key},
                       {"secret_key", key.value.secret_key}});
}

void Console::Revoke(Call& call) {
  // The account number goes with the key, so the store can limit the change to the caller's own
  // keys. A missing "access_key" member arrives there as "".
  vorn::Result<bool> revoked =
      ctx_.store->RevokeKey(call.uid(), call.Field("access_key"));
  if (!revoked.ok()) {
    ReplyError(call.res, 500, revoked.err.Text());
  } else if (!revoked.value) {
    ReplyError(call.res, 404, "no such active key of yours");
  } else {
    ReplyJson(call.res, nlohmann::json::object());
  }
}

// Each app is listed with two addresses: one with the app in the host name, one with it as the
// first path segment on the loopback address.
void Console::Apps(Call& call) {
  nlohmann::json apps = nlohmann::json::array();
  vorn::Result<std::vector<App>> rows = ctx_.store->AppsOf(call.uid());
  if (StoreFailed(call.res, rows)) return;
  for (const App& a : rows.value) {
    apps.push_back(
        {{"name", a.name},
         {"host_url", AppHostUrl(a.name, ctx_.apps_port)},
         {"path_url", "http://" + std::string(kLoopback) + ":" +
                          std::to_string(ctx_.apps_port) + "/" + a.name + "/"},
         {"acl_mode", a.acl_mode},
         {"access", AccessText(a.acl_mode)},
         {"desc", a.desc},
         {"flavor", a.flavor},
         {"version", a.version}});
  }
  ReplyJson(call.res, {{"apps", apps}});
}

// Collects an app's versions, instances and variable names into one reply. Each store read is
// checked before the JSON is built, so a failure gives an error and never a half-filled answer.
void Console::AppDetail(Call& call) {
  Store& store = *ctx_.store;
  // The hub's own check: only the owner inspects an app.
  std::optional<App> app = AppForRequest(
      store, call.res, call.req.matches[1].str(), call.uid(), "vapp not found");
  if (!app) return;
  // Done before the instance rows are read, so that the reply is built from the rows as they stand
  // after the refresh.
  instances_.Refresh(app->name);
  vorn::Result<std::vector<VersionRow>> version_rows =
      store.Versions(app->name);
  if (StoreFailed(call.res, version_rows)) return;
  // The two limits are the first and last index wanted, so this range takes in all instances;
  // InstanceAction passes the same index twice to get one.
  vorn::Result<std::vector<InstanceRow>> instance_rows =
      store.Instances(app->name, INT64_MIN, INT64_MAX);
  if (StoreFailed(call.res, instance_rows)) return;
  vorn::Result<std::map<std::string, std::string>> envs = store.Envs(app->name);
  if (StoreFailed(call.res, envs)) return;
  nlohmann::json versions = nlohmann::json::array();
  for (const VersionRow& v : version_rows.value) {
    // create_at is divided down from nanoseconds to the seconds FormatUtc takes:
    // 1700000000123456789 becomes 1700000000.
    versions.push_back({{"version", v.version},
                        {"state", v.state},
                        {"state_text", StateText(v.state)},
                        {"created", FormatUtc(v.create_at / 1000000000)},
                        {"descr", v.descr}});
  }
  const int64_t now = ctx_.clock.Seconds();
  const std::map<int64_t, int64_t> running =
      instances_.RunningVersions(app->name);
  nlohmann::json instances = nlohmann::json::array();
  for (const InstanceRow& r : instance_rows.value) {
    nlohmann::json i{{"idx", r.idx},
                     {"state", r.state},
                     {"error", r.error},
                     {"version", ShownVersion(r, running)},
                     {"flavor", r.flavor},
                     {"started_at", r.started_at},
                     {"uptime_seconds", nullptr}};
    // Other states keep the null set above. The clock can be moved back, so the difference is held
    // at 0 or more: started at 1000 with the clock now at 990 shows 0, not -10.
    if (r.state == kRunning) {
      i["uptime_seconds"] = std::max<int64_t>(0, now - r.started_at);
    }
    instances.push_back(std::move(i));
  }
  nlohmann::json env_keys = nlohmann::json::array();
  // Only the names are sent; a value has to be asked for singly through EnvValue.
  for (const auto& [key, value] : envs.value) env_keys.push_back(key);
  ReplyJson(call.res, {{"name", app->name},
                       {"acl_mode", app->acl_mode},
                       {"access", AccessText(app->acl_mode)},
                       {"desc", app->desc},
                       {"flavor", app->flavor},
                       {"version", app->version},
                       {"versions", versions},
                       {"instances", instances},
                       {"env_keys", env_keys}});
}

void Console::BuildLog(Call& call) {
  Store& store = *ctx_.store;
  std::optional<App> app = AppForRequest(
      store, call.res, call.req.matches[1].str(), call.uid(), "vapp not found");
  if (!app) return;
  int64_t number = 0;
  vorn::Result<std::optional<VersionRow>> found;
  // The route lets only digits through, but they may be too many for an int64_t. Then `found`
  // keeps its default, no error and no row, and the reply is the same 404 as for an unknown
  // version.
  if (ParseInt(call.req.matches[2].str(), &number)) {
    found = store.Version(app->name, number);
  }
  if (StoreFailed(call.res, found)) return;
  const std::optional<VersionRow>& v = found.value;
  if (!v) {
    ReplyError(call.res, 404, "no such version");
    return;
  }
  // A version without log text is not an error: the reply carries an empty text next to the
  // version's state.
  vorn::Result<std::optional<std::string>> text = store.BuildLogText(v->log_id);
  if (StoreFailed(call.res, text)) return;
  ReplyJson(call.res, {{"version", v->version},
                       {"state", v->state},
                       {"state_text", StateText(v->state)},
                       {"text", text.value.value_or("")}});
}

void Console::RunLog(Call& call) {
  Store& store = *ctx_.store;
  std::optional<App> app = AppForRequest(
      store, call.res, call.req.matches[1].str(), call.uid(), "vapp not found");
  if (!app) return;
  int64_t after = 0;
  // A missing, unreadable or negative "after" starts from 0. Each line is sent with its id, so a
  // reader can pass the last one back to get the next batch of up to kRunLogLines.
  if (!ParseInt(call.req.get_param_value("after"), &after) || after < 0) {
    after = 0;
  }
  vorn::Result<std::vector<NumberedRunLogLine>> rows =
      store.RunLogAfter(app->name, after, kRunLogLines);
  if (StoreFailed(call.res, rows)) return;
  nlohmann::json lines = nlohmann::json::array();
  for (const NumberedRunLogLine& l : rows.value) {
    lines.push_back({{"id", l.id},
                     {"time", FormatUtc(l.ts)},
                     {"idx", l.idx},
                     {"line", l.line}});
  }
  ReplyJson(call.res, {{"lines", lines}});
}

// Reads all variables of the app and picks one. A variable that is set but empty is found and sent
// as "", while one that is not set gives 404.
void Console::EnvValue(Call& call) {
  Store& store = *ctx_.store;
  std::optional<App> app = AppForRequest(
      store, call.res, call.req.matches[1].str(), call.uid(), "vapp not found");
  if (!app) return;
  const std::string key = call.req.matches[2].str();
  vorn::Result<std::map<std::string, std::string>> found =
      store.Envs(app->name);
  if (StoreFailed(call.res, found)) return;
  const std::map<std::string, std::string>& envs = found.value;
  auto it = envs.find(key);
  if (it == envs.end()) {
    ReplyError(call.res, 404, "no such variable");
    return;
  }
  ReplyJson(call.res, {{"key", key}, {"value", it->second}});
}

// Starts, stops or restarts one instance. The checks go from app to index to instance row to
// production version, and the supervisor is called only when all have passed.
void Console::InstanceAction(Call& call) {
  Store& store = *ctx_.store;
  std::optional<App> app = AppForRequest(
      store, call.res, call.req.matches[1].str(), call.uid(), "vapp not found");
  if (!app) return;
  int64_t idx = 0;
  if (!ParseInt(call.req.matches[2].str(), &idx)) {
    ReplyError(call.res, 404, "no such instance");
    return;
  }
  vorn::Result<std::vector<InstanceRow>> found =
      store.Instances(app->name, idx, idx);
  if (StoreFailed(call.res, found)) return;
  if (found.value.empty()) {
    ReplyError(call.res, 404, "no such instance");
    return;
  }
  const std::string action = call.req.matches[3].str();
  // As the hub's action endpoint: an app without a production version has
  // no instance to act on.
  if (app->version == 0) {
    ReplyError(call.res, 400, "invalid arguments");
    return;
  }
  // The route's pattern admits only start, stop and restart, so the last branch can only be start.
  if (action == "stop") {
    instances_.Stop(app->name, {idx});
  } else {
    if (action == "restart") {
      instances_.Restart(app->name, {idx});
    } else {
      instances_.Start(app->name, {idx});
    }
  }
  // Read again after the action, so that the reply shows what the store holds now and not the row
  // checked before. The row may have gone meanwhile, which gives empty texts.
  vorn::Result<std::vector<InstanceRow>> after =
      store.Instances(app->name, idx, idx);
  if (StoreFailed(call.res, after)) return;
  const std::vector<InstanceRow>& rows = after.value;
  ReplyJson(call.res, {{"idx", idx},
                       {"state", rows.empty() ? "" : rows[0].state},
                       {"error", rows.empty() ? "" : rows[0].error}});
}

// A browser has no vorn credential to show the apps address: the console
// hands its signed-in user a ticket into one app, good once within
// kTicketSeconds, which the app's host trades for a cookie of its own.
void Console::Ticket(Call& call) {
  std::optional<App> app =
      AppForRequest(*ctx_.store, call.res, call.req.matches[1].str(),
                    call.uid(), "vapp not found");
  if (!app) return;
  constexpr int64_t kTicketSeconds = 60;
  const int64_t now = ctx_.clock.Seconds();
  const std::string ticket = RandomHex(32);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Expired tickets are cleared before counting, so that they do not use up the limit, which all
    // accounts share.
    std::erase_if(tickets_,
                  [now](const auto& t) { return now >= t.second.expires_at; });
    if (tickets_.size() >= options_.max_sessions) {
      ReplyError(call.res, 503, "too many open tickets; try again in a minute");
      return;
    }
    // The console session's id is kept so that signing out also ends the ticket. Issued at 1000,
    // it can be redeemed up to 1059.
    tickets_[ticket] =
        Grant{call.uid(), app->name, call.session_id, now + kTicketSeconds};
  }
  std::string url = AppHostUrl(app->name, ctx_.apps_port);
  url.pop_back();  // the "/" kTicketPath begins with
  // The ticket is plain hex, so it can go into the query without escaping.
  ReplyJson(call.res, {{"url", url + kTicketPath + "?ticket=" + ticket}});
}

}  // namespace vorn::local
