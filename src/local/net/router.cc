#include "local/net/router.h"

#include <httplib.h>
#include <strings.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace vorn::local {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kMaxAppName = 64;
// Idle connections older than this are closed rather than reused: servers
// commonly end idle keep-alive connections after about five seconds, and a
// request sent just as that happens fails in a way that cannot be told
// from an app that failed.
constexpr auto kIdleReuse = std::chrono::seconds(2);

bool SameName(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

bool IsAppChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Headers that belong to one connection, not to the message.
bool IsHopByHop(const std::string& name) {
  static const char* const kNames[] = {
      "Connection", "Keep-Alive",        "TE",     "Trailer",
      "Upgrade",    "Transfer-Encoding", "Expect",
  };
  for (const char* n : kNames) {
    if (SameName(name, n)) return true;
  }
  return strncasecmp(name.c_str(), "Proxy-", 6) == 0;
}

// The header names the Connection headers `values` list as hop-by-hop for
// this connection.
std::vector<std::string> ConnectionTokens(
    const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& value : values) {
    std::string token;
    for (char c : value + ",") {
      if (c == ',') {
        if (!token.empty()) out.push_back(token);
        token.clear();
      } else if (c != ' ' && c != '\t') {
        token += c;
      }
    }
  }
  return out;
}

std::vector<std::string> ConnectionValues(const std::vector<Header>& headers) {
  std::vector<std::string> out;
  for (const Header& h : headers) {
    if (SameName(h.name, "Connection")) out.push_back(h.value);
  }
  return out;
}

std::vector<std::string> ConnectionValues(const httplib::Headers& headers) {
  std::vector<std::string> out;
  auto [first, last] = headers.equal_range("Connection");
  for (auto it = first; it != last; ++it) out.push_back(it->second);
  return out;
}

bool Listed(const std::string& name, const std::vector<std::string>& tokens) {
  for (const std::string& t : tokens) {
    if (SameName(name, t.c_str())) return true;
  }
  return false;
}

// Headers of the client's request that the app never sees: credentials,
// what the router itself sets, and what the HTTP client computes.
bool DropFromRequest(const std::string& name,
                     const std::vector<std::string>& tokens) {
  static const char* const kNames[] = {
      "Authorization",      "Cookie",           "X-Vorn-Account",
      "X-Forwarded-For",    "X-Forwarded-Host", "X-Forwarded-Proto",
      "X-Forwarded-Prefix", "Content-Length",
  };
  if (IsHopByHop(name) || Listed(name, tokens)) return true;
  for (const char* n : kNames) {
    if (SameName(name, n)) return true;
  }
  return false;
}

void Refuse(Reply& res, int status, const std::string& text) {
  res.status = status;
  res.headers.clear();
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// Idle kept-alive clients per instance port. A client serves one request
// at a time, so concurrent requests to one port each take their own.
class ClientPool {
 public:
  explicit ClientPool(const RouterOptions& options) : options_(options) {}

  struct Taken {
    std::unique_ptr<httplib::Client> client;
    bool reused = false;
  };

  /// An idle client of `port`, or a new one when there is none or
  /// `fresh` asks for a new connection.
  Taken Take(int port, bool fresh) {
    if (!fresh) {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = idle_.find(port);
      if (it != idle_.end() && !it->second.empty()) {
        std::vector<Idle>& list = it->second;
        Idle last = std::move(list.back());
        list.pop_back();
        const bool usable = SteadyClock::now() - last.since < kIdleReuse;
        // The ones below the last given back are older still.
        if (!usable) list.clear();
        if (list.empty()) idle_.erase(it);
        if (usable) return Taken{std::move(last.client), true};
      }
    }
    return Taken{NewClient(port), false};
  }

  void Give(int port, std::unique_ptr<httplib::Client> client) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = SteadyClock::now();
    if (options_.idle_per_port > 0) {
      std::vector<Idle>& list = idle_[port];
      if (list.size() < options_.idle_per_port) {
        list.push_back(Idle{std::move(client), now});
      }
    }
    // Ports whose instances are gone would otherwise keep their entries.
    if (now - last_sweep_ > std::chrono::seconds(10)) {
      last_sweep_ = now;
      for (auto it = idle_.begin(); it != idle_.end();) {
        std::vector<Idle>& l = it->second;
        l.erase(std::remove_if(
                    l.begin(), l.end(),
                    [&](const Idle& i) { return now - i.since >= kIdleReuse; }),
                l.end());
        it = l.empty() ? idle_.erase(it) : std::next(it);
      }
    }
  }

 private:
  struct Idle {
    std::unique_ptr<httplib::Client> client;
    SteadyClock::time_point since;
  };

  std::unique_ptr<httplib::Client> NewClient(int port) const {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
    // The reply goes on as the app encoded it, and the target as the
    // client escaped it.
    client->set_decompress(false);
    client->set_url_encode(false);
    client->set_follow_location(false);
    client->set_connection_timeout(options_.connect_limit);
    client->set_read_timeout(options_.reply_limit);
    client->set_write_timeout(options_.reply_limit);
    return client;
  }

  const RouterOptions options_;
  std::mutex mu_;
  std::unordered_map<int, std::vector<Idle>> idle_;
  SteadyClock::time_point last_sweep_ = SteadyClock::now();
};

enum class Outcome { kReplied, kRefused, kFailed, kTimedOut };

}  // namespace

struct AppsRouter::State {
  State(RouterHooks h, RouterOptions o)
      : hooks(std::move(h)), options(o), pool(options) {}

  // Where the next request to `app` starts its round.
  size_t NextStart(const std::string& app) {
    std::lock_guard<std::mutex> lock(rr_mu);
    return next[app]++;
  }

  void Serve(const Request& in, Reply& res);
  Outcome Send(int port, httplib::Request& out, httplib::Response& back);

  const RouterHooks hooks;
  const RouterOptions options;
  ClientPool pool;
  std::mutex rr_mu;
  std::unordered_map<std::string, size_t> next;
};

Access DecideAccess(int64_t acl_mode, uint32_t owner,
                    const std::vector<uint32_t>& acl_list,
                    const Caller& caller) {
  if (caller.sent_credential && !caller.account) {
    return Access::kUnauthenticated;
  }
  if (acl_mode == 0) return Access::kAllowed;
  if (!caller.account) return Access::kUnauthenticated;
  const uint32_t uid = *caller.account;
  if (uid == owner) return Access::kAllowed;
  if (acl_mode == 1 &&
      std::find(acl_list.begin(), acl_list.end(), uid) != acl_list.end()) {
    return Access::kAllowed;
  }
  return Access::kForbidden;
}

std::optional<AppTarget> SplitAppTarget(std::string_view raw_target) {
  if (raw_target.empty() || raw_target[0] != '/') return std::nullopt;
  size_t end = 1;
  while (end < raw_target.size() && IsAppChar(raw_target[end])) ++end;
  const size_t len = end - 1;
  if (len == 0 || len > kMaxAppName) return std::nullopt;
  std::string_view rest = raw_target.substr(end);
  if (!rest.empty() && rest[0] != '/' && rest[0] != '?') return std::nullopt;
  AppTarget out;
  out.app = std::string(raw_target.substr(1, len));
  out.target = rest.empty() || rest[0] == '?' ? "/" + std::string(rest)
                                              : std::string(rest);
  return out;
}

Outcome AppsRouter::State::Send(int port, httplib::Request& out,
                                httplib::Response& back) {
  const bool idempotent =
      out.method == "GET" || out.method == "HEAD" || out.method == "OPTIONS";
  for (int attempt = 0; attempt < 2; ++attempt) {
    ClientPool::Taken taken = pool.Take(port, attempt > 0);
    const auto start = SteadyClock::now();
    const auto deadline = start + options.reply_limit;
    // The client's read limit holds for each read; the deadline also ends
    // a reply that trickles in.
    out.progress = [deadline](uint64_t, uint64_t) {
      return SteadyClock::now() < deadline;
    };
    back = httplib::Response();
    httplib::Error err = httplib::Error::Success;
    if (taken.client->send(out, back, err)) {
      pool.Give(port, std::move(taken.client));
      return Outcome::kReplied;
    }
    if (err == httplib::Error::Connection ||
        err == httplib::Error::ConnectionTimeout) {
      return Outcome::kRefused;
    }
    if (err == httplib::Error::Canceled ||
        SteadyClock::now() - start >= options.reply_limit) {
      return Outcome::kTimedOut;
    }
    const bool stale_connection =
        taken.reused &&
        (err == httplib::Error::Read || err == httplib::Error::Write);
    if (!(idempotent && stale_connection)) return Outcome::kFailed;
  }
  return Outcome::kFailed;
}

void AppsRouter::State::Serve(const Request& in, Reply& res) {
  std::optional<AppTarget> where = SplitAppTarget(in.target);
  if (!where) {
    Refuse(res, 404,
           in.target == "/" ? "apps are reached at /<app>/"
                            : std::string("no such app"));
    return;
  }
  const std::string& app = where->app;
  RouteTarget target = hooks.target(app);
  if (target.unknown) {
    Refuse(res, 500, "the app's settings could not be read");
    return;
  }
  if (!target.exists) {
    Refuse(res, 404, "no such app");
    return;
  }
  const Caller caller = hooks.caller(in);
  if (caller.unchecked) {
    Refuse(res, 500, "the app's settings could not be read");
    return;
  }
  switch (
      DecideAccess(target.acl_mode, target.owner, target.acl_list, caller)) {
    case Access::kAllowed:
      break;
    case Access::kUnauthenticated:
      Refuse(res, 401,
             caller.sent_credential ? "bad credential" : "credential required");
      res.set_header("WWW-Authenticate", "Bearer");
      return;
    case Access::kForbidden:
      Refuse(res, 403, "access denied");
      return;
  }
  if (target.ports.empty()) {
    Refuse(res, 502, "no instance of " + app + " is running");
    return;
  }

  httplib::Request out;
  out.method = in.method;
  out.path = std::move(where->target);
  const std::vector<std::string> tokens =
      ConnectionTokens(ConnectionValues(in.headers));
  for (const Header& h : in.headers) {
    if (!DropFromRequest(h.name, tokens)) out.headers.emplace(h.name, h.value);
  }
  if (caller.account) {
    out.headers.emplace("X-Vorn-Account", std::to_string(*caller.account));
  }
  out.headers.emplace("X-Forwarded-For", in.remote_addr);
  if (in.has_header("Host")) {
    out.headers.emplace("X-Forwarded-Host", in.get_header_value("Host"));
  }
  out.headers.emplace("X-Forwarded-Proto", "http");
  out.headers.emplace("X-Forwarded-Prefix", "/" + app);
  out.body = in.body;

  const size_t n = target.ports.size();
  const size_t start = NextStart(app);
  httplib::Response back;
  Outcome outcome = Outcome::kRefused;
  for (size_t i = 0; i < n && outcome == Outcome::kRefused; ++i) {
    outcome = Send(target.ports[(start + i) % n], out, back);
  }
  switch (outcome) {
    case Outcome::kReplied:
      break;
    case Outcome::kRefused:
    case Outcome::kFailed:
      Refuse(res, 502, "instances of " + app + " did not answer");
      return;
    case Outcome::kTimedOut:
      Refuse(res, 504, app + " did not reply in time");
      return;
  }

  res.status = back.status;
  const std::vector<std::string> back_tokens =
      ConnectionTokens(ConnectionValues(back.headers));
  const bool head = in.method == "HEAD";
  for (const auto& [name, value] : back.headers) {
    if (IsHopByHop(name) || Listed(name, back_tokens)) continue;
    // The server sets the length of the body it sends, except for HEAD,
    // whose length is the one the app would send.
    if (!head && SameName(name, "Content-Length")) continue;
    res.headers.push_back(Header{name, value});
  }
  res.body = std::move(back.body);
}

AppsRouter::AppsRouter(RouterHooks hooks, RouterOptions options)
    : state_(std::make_shared<State>(std::move(hooks), options)) {}

AppsRouter::~AppsRouter() = default;

void AppsRouter::AddRoutes(Server& server) {
  // Every path: the app is told apart from the raw target, not from the
  // decoded path the patterns see.
  const std::string all = R"([\s\S]*)";
  std::shared_ptr<State> state = state_;
  auto serve = [state](const Request& req, Reply& res) {
    try {
      state->Serve(req, res);
    } catch (...) {
      Refuse(res, 500, "the router failed");
    }
  };
  server.Get(all, serve);  // and HEAD
  server.Options(all, serve);
  server.Post(all, serve);
  server.Put(all, serve);
  server.Patch(all, serve);
  server.Delete(all, serve);
}

}  // namespace vorn::local
