// The apps address as a relay of bytes: bodies stream both ways through one
// fixed buffer per direction, the slower side sets the pace, and an
// exchange ends only when no byte passed for the idle limit. The router in
// a server of vorn-local's core; the app and the clients on bare sockets,
// so that no HTTP library gathers what the test means to see arrive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/scope_guard.h"
#include "http/test_socket.h"
#include "local/net/router.h"

namespace vorn::local {
namespace {

using http::testing::ConnectToLoopback;
using http::testing::SendAll;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr auto kBound = std::chrono::seconds(20);  // a safety limit only
constexpr char kConsoleCookie[] = "vorn_console_1";

// The next bytes from `fd`: empty once it closed or nothing came in time.
std::string ReadSome(int fd, size_t most = 64 * 1024,
                     std::chrono::milliseconds bound = kBound) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(bound.count())) <= 0) return {};
  std::string in(most, '\0');
  const ssize_t n = recv(fd, in.data(), in.size(), 0);
  in.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return in;
}

// Reads until `text` shows up in what came; false when the peer closed
// first.
bool ReadUntil(int fd, std::string& seen, const std::string& text) {
  while (seen.find(text) == std::string::npos) {
    const std::string more = ReadSome(fd);
    if (more.empty()) return false;
    seen += more;
  }
  return true;
}

// A request's head, a byte at a time so that the body stays unread.
std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n")) {
    if (recv(fd, &c, 1, 0) != 1) return {};
    head += c;
  }
  return head;
}

long RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// An app on a bare socket: each connection on a thread of its own, served
// by `serve` (which reads the request itself), then ended.
class RawApp {
 public:
  explicit RawApp(std::function<void(int fd)> serve)
      : serve_(std::move(serve)) {
    fd_ = http::testing::ListenOnLoopback("relay test app", &port_, 64);
    accepting_ = std::thread([this] { Accept(); });
  }
  ~RawApp() {
    shutdown(fd_, SHUT_RDWR);
    accepting_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int c : conns_) shutdown(c, SHUT_RDWR);
    }
    for (std::thread& t : threads_) t.join();
    for (int c : conns_) close(c);
    close(fd_);
  }
  int port() const { return port_; }
  size_t connections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return conns_.size();
  }

 private:
  void Accept() {
    for (;;) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      conns_.push_back(c);
      threads_.emplace_back([this, c] {
        serve_(c);
        // One request per connection: the router sees it end.
        shutdown(c, SHUT_RDWR);
      });
    }
  }

  const std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::thread accepting_;
  mutable std::mutex mu_;  // guards conns_ and threads_
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
};

// The router in a server of its own; every app it knows is public.
class Relay {
 public:
  explicit Relay(RouterOptions options = {},
                 ServerLimits limits = ServerLimits{.app_hosts = true})
      : server_(limits) {
    RouterHooks hooks;
    hooks.target = [this](const std::string& app) {
      RouteTarget t;
      std::lock_guard<std::mutex> lock(mu_);
      auto it = ports_.find(app);
      if (it == ports_.end()) return t;
      t.exists = true;
      t.acl_mode = 0;
      t.ports = {it->second};
      return t;
    };
    // "Bearer vorn-good" is account 7's, "Mivo AK:SIG" over the form body
    // "a=1&b=%32" account 8's; any other "Bearer vorn-..." or "Mivo" a
    // vorn credential that does not verify; anything else the app's own.
    hooks.caller = [](const Request& req) {
      Caller caller;
      const std::string h = req.get_header_value("Authorization");
      caller.sent_credential =
          h.rfind("Bearer vorn-", 0) == 0 || h.rfind("Mivo ", 0) == 0;
      if (h == "Bearer vorn-good") caller.account = 7;
      // A signature holds over the form body, which the router read first.
      if (h == "Mivo AK:SIG" && req.body == "a=1&b=%32") caller.account = 8;
      return caller;
    };
    hooks.console_cookie = [] { return std::string(kConsoleCookie); };
    // The ticket "t-good" of app "app" becomes the app session "s-9",
    // account 9's there.
    hooks.redeem_ticket = [](const std::string& ticket,
                             const std::string& app) {
      return ticket == "t-good" && app == "app" ? std::string("s-9")
                                                : std::string();
    };
    hooks.app_session = [](const std::string& id, const std::string& app) {
      return id == "s-9" && app == "app" ? std::optional<uint32_t>(9)
                                         : std::nullopt;
    };
    router_ = std::make_unique<AppsRouter>(std::move(hooks), options);
    router_->AddRoutes(server_);
    port_ = server_.Bind("127.0.0.1", 0);
    server_.Start();
  }
  ~Relay() { server_.Stop(); }

  void SetApp(const std::string& name, int port) {
    std::lock_guard<std::mutex> lock(mu_);
    ports_[name] = port;
  }
  int port() const { return port_; }

 private:
  Server server_;
  std::unique_ptr<AppsRouter> router_;
  int port_ = 0;
  std::mutex mu_;  // guards ports_
  std::map<std::string, int> ports_;
};

// Set by one thread, waited for by another, with a bound.
class Signal {
 public:
  void Set() {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kBound, [this] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// An app that records the bytes of each request it gets (its head, and a
// body of a Content-Length) and answers by its target: the reply set for
// it, or a short 200.
class RecordingApp {
 public:
  RecordingApp()
      : app_([this](int fd) {
          std::string seen = ReadHead(fd);
          if (seen.empty()) return;
          const size_t at = seen.find("\r\nContent-Length: ");
          if (at != std::string::npos) {
            std::string body(std::stoul(seen.substr(at + 18)), '\0');
            size_t got = 0;
            while (got < body.size()) {
              const ssize_t n =
                  recv(fd, body.data() + got, body.size() - got, 0);
              if (n <= 0) break;
              got += static_cast<size_t>(n);
            }
            seen += body.substr(0, got);
          }
          std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          {
            std::lock_guard<std::mutex> lock(mu_);
            seen_.push_back(seen);
            for (const auto& [target, bytes] : replies_) {
              if (seen.find(" " + target + " HTTP/1.1\r\n") !=
                  std::string::npos) {
                reply = bytes;
              }
            }
          }
          // It serves one request a connection, and says so: a relay that
          // kept the connection for the next request would meet its close.
          reply.insert(reply.find("\r\n") + 2, "Connection: close\r\n");
          SendAll(fd, reply);
        }) {}

  int port() const { return app_.port(); }
  void SetReply(const std::string& target, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_[target] = bytes;
  }
  /// Everything seen since the last call.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mu_;  // guards seen_ and replies_
  std::vector<std::string> seen_;
  std::map<std::string, std::string> replies_;
  RawApp app_;  // last: its threads use the members above
};

// One request on a new connection; everything that came back until the
// router closed it.
std::string Exchange(int port, const std::string& request) {
  const int fd = ConnectToLoopback(port);
  if (fd < 0) return {};
  ScopeGuard closing([fd] { close(fd); });
  if (!SendAll(fd, request)) return {};
  std::string in;
  for (std::string more = ReadSome(fd); !more.empty(); more = ReadSome(fd)) {
    in += more;
  }
  return in;
}

struct RelayCase {
  const char* name;
  // Gets "Host: 127.0.0.1" unless it has a Host, and "Connection: close".
  std::string request;
  // What the app's reply is for the row's target ("" a short 200).
  std::string app_reply;
  // What the app saw: each of `seen` in it, none of `unseen`; with
  // `reaches_app` false it saw nothing at all.
  bool reaches_app;
  std::vector<std::string> seen;
  std::vector<std::string> unseen;
  // What the client got, the same way.
  std::vector<std::string> got;
  std::vector<std::string> not_got;
};

// Each request's bytes as the app saw them and the reply's as the client
// got them.
TEST(Relay, PassesHeaderBytesAsSentAndRefusesAmbiguousHeads) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string bad = "HTTP/1.1 400 ";
  const RelayCase cases[] = {
      {"escapes stay as sent",
       "GET /app/a%20b%0D%0Ac%2Fd?x=%41&y=%0A HTTP/1.1\r\n",
       "",
       true,
       {"GET /a%20b%0D%0Ac%2Fd?x=%41&y=%0A HTTP/1.1\r\n"},
       {},
       {ok},
       {}},
      {"names and values as sent",
       "GET /app/ HTTP/1.1\r\nx-MiXeD:  a  b\t\r\nAccept: */*\r\n",
       "",
       true,
       {"\r\nx-MiXeD: a  b\r\n", "\r\nAccept: */*\r\n",
        "\r\nHost: 127.0.0.1\r\n"},
       {},
       {ok},
       {}},
      {"an HTTP/1.0 client's request goes on in its version",
       "GET /app/old HTTP/1.0\r\n",
       "",
       true,
       {"GET /old HTTP/1.0\r\n"},
       {},
       {ok},
       {}},
      {"any method token",
       "PROPFIND /app/dav HTTP/1.1\r\nDepth: 1\r\n",
       "",
       true,
       {"PROPFIND /dav HTTP/1.1\r\n", "\r\nDepth: 1\r\n"},
       {},
       {ok},
       {}},
      {"a bare CR in a value",
       "GET /app/ HTTP/1.1\r\nX-A: a\rb\r\n",
       "",
       false,
       {},
       {},
       {bad},
       {}},
      {"NUL in a value",
       std::string("GET /app/ HTTP/1.1\r\nX-A: a") + '\0' + "b\r\n",
       "",
       false,
       {},
       {},
       {bad},
       {}},
      {"a folded line",
       "GET /app/ HTTP/1.1\r\nX-A: a\r\n b\r\n",
       "",
       false,
       {},
       {},
       {bad},
       {}},
      {"two Content-Length fields",
       "POST /app/ HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n",
       "",
       false,
       {},
       {},
       {bad},
       {}},
      {"a Content-Length list",
       "POST /app/ HTTP/1.1\r\nContent-Length: 2, 2\r\n",
       "",
       false,
       {},
       {},
       {bad},
       {}},
      {"chunked, then another coding",
       "POST /app/ HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n",
       "",
       false,
       {},
       {},
       {bad},
       {}},
      {"an unknown transfer coding",
       "POST /app/ HTTP/1.1\r\nTransfer-Encoding: br\r\n",
       "",
       false,
       {},
       {},
       {"HTTP/1.1 501 "},
       {}},
      {"hop-by-hop headers both ways",
       "GET /app/hop HTTP/1.1\r\nConnection: X-Secret\r\nX-Secret: 1\r\n"
       "Keep-Alive: 5\r\nTE: trailers\r\nProxy-Authorization: Basic eA==\r\n"
       "Upgrade: h2c\r\n",
       "HTTP/1.1 200 OK\r\nConnection: X-Drop\r\nX-Drop: 1\r\n"
       "Keep-Alive: timeout=5\r\nX-Kept: 1\r\nContent-Length: 2\r\n\r\nok",
       true,
       {"GET /hop HTTP/1.1\r\n"},
       {"X-Secret", "Keep-Alive", "TE:", "Proxy-Authorization", "Upgrade"},
       {ok, "\r\nX-Kept: 1\r\n"},
       {"X-Drop", "Keep-Alive"}},
      {"the router's own headers replace the client's",
       "GET /app/ HTTP/1.1\r\nX-Vorn-Account: 1\r\nX_Vorn_Account: 1\r\n"
       "x-vorn-account: 1\r\nX-Forwarded-For: 6.6.6.6\r\n"
       "X_Forwarded_Host: evil\r\nX-Forwarded-Proto: https\r\n"
       "X-Forwarded-Prefix: /evil\r\nForwarded: for=6.6.6.6\r\n"
       "X-Real-IP: 6.6.6.6\r\n",
       "",
       true,
       {"\r\nX-Forwarded-For: 127.0.0.1\r\n", "\r\nX-Real-IP: 127.0.0.1\r\n",
        "\r\nX-Forwarded-Host: 127.0.0.1\r\n",
        "\r\nX-Forwarded-Proto: http\r\n", "\r\nX-Forwarded-Prefix: /app\r\n",
        "\r\nForwarded: for=\"127.0.0.1\""},
       {"6.6.6.6", "evil", "https", "X_Vorn", "ccount: 1"},
       {ok},
       {}},
      {"cookies reach the app, the console's does not",
       "GET /app/ HTTP/1.1\r\nCookie: a=1; vorn_console_1=s; b=2\r\n"
       "Cookie: vorn_console_1=t\r\n",
       "",
       true,
       {"\r\nCookie: a=1; b=2\r\n"},
       {"vorn_console_1"},
       {ok},
       {}},
      {"cookies the app sets: scoped to it, never the console's",
       "GET /app/set HTTP/1.1\r\n",
       "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\n"
       "Set-Cookie: b=2; Path=/; HttpOnly\r\nSet-Cookie: c=3; path=/c\r\n"
       "Set-Cookie: vorn_console_1=x; Path=/\r\n"
       "Set-Cookie: vorn_app_session=s-9; Path=/\r\nContent-Length: "
       "2\r\n\r\nok",
       true,
       {},
       {},
       {"\r\nSet-Cookie: a=1; Path=/app/\r\n",
        "\r\nSet-Cookie: b=2; Path=/app/; HttpOnly\r\n",
        "\r\nSet-Cookie: c=3; path=/c\r\n"},
       {"vorn_console_1"}},
      {"a ticket at the app's host becomes a cookie of that host",
       "GET /.vorn/enter?x=1&ticket=t-good HTTP/1.1\r\nHost: app.localhost\r\n",
       "",
       false,
       {},
       {},
       {"HTTP/1.1 303 ", "\r\nLocation: /\r\n",
        "\r\nSet-Cookie: vorn_app_session=s-9; Path=/; HttpOnly; "
        "SameSite=Lax\r\n",
        "\r\nReferrer-Policy: no-referrer\r\n"},
       {"Domain"}},
      {"a ticket that does not redeem",
       "GET /.vorn/enter?ticket=t-bad HTTP/1.1\r\nHost: app.localhost\r\n",
       "",
       false,
       {},
       {},
       {"HTTP/1.1 403 "},
       {"Set-Cookie"}},
      {"the app session is the caller at the app's host, and stays there",
       "GET / HTTP/1.1\r\nHost: app.localhost\r\n"
       "Cookie: a=1; vorn_app_session=s-9\r\n",
       "",
       true,
       {"\r\nX-Vorn-Account: 9\r\n", "\r\nCookie: a=1\r\n"},
       {"vorn_app_session", "s-9"},
       {ok},
       {}},
      {"at the path form the app session is no caller, and stays out",
       "GET /app/.vorn/enter?ticket=t-good HTTP/1.1\r\n"
       "Cookie: vorn_app_session=s-9; b=2\r\n",
       "",
       true,
       {"GET /.vorn/enter?ticket=t-good HTTP/1.1\r\n", "\r\nCookie: b=2\r\n"},
       {"X-Vorn-Account", "vorn_app_session"},
       {ok},
       {}},
      {"a vorn credential, not the app session, names the caller",
       "GET / HTTP/1.1\r\nHost: app.localhost\r\n"
       "Authorization: Bearer vorn-forged\r\nCookie: vorn_app_session=s-9\r\n",
       "",
       true,
       {"GET / HTTP/1.1\r\n"},
       {"X-Vorn-Account", "vorn_app_session"},
       {ok},
       {}},
      {"the app's own credential passes",
       "GET /app/ HTTP/1.1\r\nAuthorization: Basic dTpw\r\n",
       "",
       true,
       {"\r\nAuthorization: Basic dTpw\r\n"},
       {"X-Vorn-Account"},
       {ok},
       {}},
      {"a vorn credential never reaches the app",
       "GET /app/ HTTP/1.1\r\nAuthorization: Bearer vorn-good\r\n",
       "",
       true,
       {"\r\nX-Vorn-Account: 7\r\n"},
       {"Authorization", "vorn-good"},
       {ok},
       {}},
      {"a vorn credential that does not verify, at a public app",
       "GET /app/ HTTP/1.1\r\nAuthorization: Bearer vorn-forged\r\n",
       "",
       true,
       {"GET / HTTP/1.1\r\n"},
       {"Authorization", "vorn-forged", "X-Vorn-Account"},
       {ok},
       {}},
      {"a signature over a form body",
       "POST /app/form HTTP/1.1\r\nAuthorization: Mivo AK:SIG\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 9\r\n\r\na=1&b=%32",
       "",
       true,
       {"\r\nX-Vorn-Account: 8\r\n", "\r\n\r\na=1&b=%32"},
       {"Mivo"},
       {ok},
       {}},
      {"the app without its slash",
       "GET /app?x=%2F HTTP/1.1\r\n",
       "",
       false,
       {},
       {},
       {"HTTP/1.1 301 ", "\r\nLocation: /app/?x=%2F\r\n"},
       {}},
      {"a body of a length",
       "POST /app/ HTTP/1.1\r\nContent-Length: 3\r\n"
       "\r\nabc",
       "",
       true,
       {"\r\nContent-Length: 3\r\n", "\r\n\r\nabc"},
       {},
       {ok},
       {}},
      {"HEAD keeps the app's length and has no body",
       "HEAD /app/head HTTP/1.1\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
       true,
       {"HEAD /head HTTP/1.1\r\n"},
       {},
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"},
       {"Transfer-Encoding"}},
      {"204 with no length",
       "GET /app/none HTTP/1.1\r\n",
       "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n",
       true,
       {},
       {},
       {"HTTP/1.1 204 No Content\r\nX-A: 1\r\n"},
       {"Content-Length", "Transfer-Encoding"}},
      {"304 with no length",
       "GET /app/same HTTP/1.1\r\n",
       "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n",
       true,
       {},
       {},
       {"HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n"},
       {"Content-Length", "Transfer-Encoding"}},
      {"a 101 nobody asked for",
       "GET /app/switch HTTP/1.1\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n"
       "Connection: Upgrade\r\n\r\n",
       true,
       {"GET /switch HTTP/1.1\r\n"},
       {"h2c", "Upgrade"},
       {"HTTP/1.1 502 "},
       {"101"}},
      {"a reply with two lengths",
       "GET /app/twice HTTP/1.1\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok",
       true,
       {},
       {},
       {"HTTP/1.1 502 "},
       {"\r\n\r\nok"}},
      {"a reply with a bare CR",
       "GET /app/cr HTTP/1.1\r\n",
       "HTTP/1.1 200 OK\r\nX-A: a\rb\r\nContent-Length: 2\r\n\r\nok",
       true,
       {},
       {},
       {"HTTP/1.1 502 "},
       {"\r\n\r\nok"}},
      {"the host form: the root goes on as it is, with no prefix",
       "GET /?q=%2F HTTP/1.1\r\nHost: app.localhost:8\r\n",
       "",
       true,
       {"GET /?q=%2F HTTP/1.1\r\n", "\r\nX-Forwarded-Host: app.localhost:8\r\n",
        "\r\nHost: app.localhost:8\r\n"},
       {"X-Forwarded-Prefix"},
       {ok},
       {}},
      {"the host form strips nothing",
       "GET /app HTTP/1.1\r\nHost: app.localhost\r\n",
       "",
       true,
       {"GET /app HTTP/1.1\r\n"},
       {},
       {ok},
       {"301"}},
      {"the host form's label, case ignored",
       "GET /a HTTP/1.1\r\nHost: ApP.LocalHost:8\r\n",
       "",
       true,
       {"GET /a HTTP/1.1\r\n"},
       {},
       {ok},
       {}},
      {"another label at the host form",
       "GET / HTTP/1.1\r\nHost: other.localhost\r\n",
       "",
       false,
       {},
       {},
       {"HTTP/1.1 404 ", "no such app"},
       {}},
      {"two labels at the host form",
       "GET / HTTP/1.1\r\nHost: x.app.localhost\r\n",
       "",
       false,
       {},
       {},
       {"HTTP/1.1 404 "},
       {}},
      {"cookies the app sets at its host: unchanged, never the console's",
       "GET /own-set HTTP/1.1\r\nHost: app.localhost\r\n"
       "Cookie: a=1; vorn_console_1=s\r\n",
       "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\n"
       "Set-Cookie: b=2; Path=/; HttpOnly\r\n"
       "Set-Cookie: vorn_console_1=x; Path=/\r\n"
       "Set-Cookie: vorn_app_session=s-9\r\nContent-Length: 2\r\n\r\nok",
       true,
       {"\r\nCookie: a=1\r\n"},
       {"vorn_console_1"},
       {"\r\nSet-Cookie: a=1\r\n", "\r\nSet-Cookie: b=2; Path=/; HttpOnly\r\n"},
       {"vorn_console_1", "vorn_app_session", "Path=/app/"}},
  };
  RecordingApp app;
  Relay relay;
  relay.SetApp("app", app.port());
  for (const RelayCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = c.request;
    const size_t head_end = request.find("\r\n\r\n");
    // A row of the host form names its host itself.
    const bool own_host = request.find("\r\nHost: ") != std::string::npos;
    const std::string ours = own_host
                                 ? "Connection: close\r\n"
                                 : "Host: 127.0.0.1\r\nConnection: close\r\n";
    if (head_end == std::string::npos) {
      request += ours + "\r\n";
    } else {
      request.insert(head_end + 2, ours);
    }
    if (!c.app_reply.empty()) {
      const size_t space = request.find(' ');
      const std::string target =
          request.substr(space + 1, request.find(' ', space + 1) - space - 1);
      app.SetReply(own_host ? target : target.substr(4), c.app_reply);
    }
    const std::string got = Exchange(relay.port(), request);
    const std::vector<std::string> seen = app.Take();
    if (!c.reaches_app) {
      EXPECT_TRUE(seen.empty()) << seen.front();
    } else {
      ASSERT_EQ(seen.size(), 1u) << got;
      for (const std::string& s : c.seen) EXPECT_THAT(seen[0], HasSubstr(s));
      for (const std::string& s : c.unseen) {
        EXPECT_THAT(seen[0], Not(HasSubstr(s)));
      }
    }
    for (const std::string& s : c.got) EXPECT_THAT(got, HasSubstr(s));
    for (const std::string& s : c.not_got) {
      EXPECT_THAT(got, Not(HasSubstr(s)));
    }
  }
}

// Each event is sent only once the client has seen the one before: a
// relay that waits for the whole reply never delivers the first.
TEST(Relay, PassesServerSentEventsOneByOne) {
  constexpr int kEvents = 3;
  Signal seen[kEvents];
  RawApp app([&seen](int fd) {
    if (ReadHead(fd).empty()) return;
    SendAll(fd,
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < kEvents; ++i) {
      const std::string event = "data: " + std::to_string(i) + "\n\n";
      char size[16];
      snprintf(size, sizeof size, "%zx\r\n", event.size());
      if (!SendAll(fd, size + event + "\r\n")) return;
      if (!seen[i].Wait()) return;
    }
    SendAll(fd, "0\r\n\r\n");
  });
  Relay relay;
  relay.SetApp("sse", app.port());
  const int fd = ConnectToLoopback(relay.port());
  ASSERT_GE(fd, 0);
  ScopeGuard closing([fd] { close(fd); });
  ASSERT_TRUE(SendAll(fd, Get("/sse/events")));
  std::string in;
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(ReadUntil(fd, in, "data: " + std::to_string(i) + "\n\n"))
        << "event " << i << " never came; got: " << in;
    seen[i].Set();
  }
  EXPECT_TRUE(ReadUntil(fd, in, "0\r\n\r\n"));
  EXPECT_THAT(in, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(in, HasSubstr("Transfer-Encoding: chunked\r\n"));
}

// 256 MiB go up and 256 MiB come down while the process (router, app and
// client alike, each with a small buffer) stays about as large as it was.
// (ctest turns ASan's quarantine off for this test: it alone would hold
// hundreds of MiB of freed memory.)
TEST(Relay, StreamsLargeBodiesBothWaysWithBoundedMemory) {
  constexpr uint64_t kSize = uint64_t{256} << 20;
  RawApp app([](int fd) {
    const std::string head = ReadHead(fd);
    std::vector<char> buf(64 * 1024);
    if (head.rfind("POST", 0) == 0) {
      uint64_t got = 0;
      while (got < kSize) {
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        got += static_cast<uint64_t>(n);
      }
      const std::string body = std::to_string(got);
      SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
      return;
    }
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) +
                    "\r\n\r\n");
    for (uint64_t sent = 0; sent < kSize; sent += buf.size()) {
      if (!SendAll(fd, buf.data(), buf.size())) return;
    }
  });
  Relay relay;
  relay.SetApp("big", app.port());
  const long before = RssKiB();
  std::atomic<bool> done{false};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), RssKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  ScopeGuard stop_sampling([&] {
    done = true;
    sampler.join();
  });

  const int up = ConnectToLoopback(relay.port());
  ASSERT_GE(up, 0);
  ScopeGuard close_up([up] { close(up); });
  ASSERT_TRUE(SendAll(up,
                      "POST /big/up HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Content-Length: " +
                          std::to_string(kSize) + "\r\n\r\n"));
  const std::vector<char> block(1 << 20, 'u');
  for (uint64_t sent = 0; sent < kSize; sent += block.size()) {
    ASSERT_TRUE(SendAll(up, block.data(), block.size()));
  }
  std::string reply;
  ASSERT_TRUE(ReadUntil(up, reply, std::to_string(kSize)));
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK"));

  const int down = ConnectToLoopback(relay.port());
  ASSERT_GE(down, 0);
  ScopeGuard close_down([down] { close(down); });
  ASSERT_TRUE(SendAll(down, Get("/big/down")));
  std::string head;
  ASSERT_TRUE(ReadUntil(down, head, "\r\n\r\n"));
  uint64_t got = head.size() - (head.find("\r\n\r\n") + 4);
  while (got < kSize) {
    const std::string more = ReadSome(down, 1 << 20);
    ASSERT_FALSE(more.empty()) << "after " << got << " bytes";
    got += more.size();
  }
  EXPECT_EQ(got, kSize);
  EXPECT_LT(peak - before, 48 * 1024) << "KiB more at the peak than before";
}

// A client that reads slowly, each pause shorter than the idle limit but
// the whole far longer, gets the whole body.
TEST(Relay, NeverCutsASlowReaderWhileItReads) {
  constexpr size_t kSize = 8 << 20;
  RawApp app([](int fd) {
    if (ReadHead(fd).empty()) return;
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) +
                    "\r\n\r\n" + std::string(kSize, 's'));
  });
  RouterOptions options;
  options.idle = std::chrono::milliseconds(400);
  Relay relay(options);
  relay.SetApp("slow", app.port());
  const int fd = ConnectToLoopback(relay.port());
  ASSERT_GE(fd, 0);
  ScopeGuard closing([fd] { close(fd); });
  // A small receive buffer, so that the relay's writes wait on the reader.
  const int small = 16 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(SendAll(fd, Get("/slow/")));
  std::string in;
  ASSERT_TRUE(ReadUntil(fd, in, "\r\n\r\n"));
  size_t got = in.size() - (in.find("\r\n\r\n") + 4);
  const auto start = std::chrono::steady_clock::now();
  while (got < kSize) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::string more = ReadSome(fd, 16 * 1024);
    if (more.empty()) break;
    got += more.size();
  }
  EXPECT_EQ(got, kSize);
  EXPECT_GT(std::chrono::steady_clock::now() - start, options.idle * 2)
      << "the reader was not slow enough to show anything";
}

// A reply that stops after its head and a part of its body ends at the
// idle limit: the client's connection closes with the body short.
TEST(Relay, EndsAReplyThatGoesSilentAtTheIdleLimit) {
  Signal release;
  RawApp app([&release](int fd) {
    if (ReadHead(fd).empty()) return;
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    release.Wait();
  });
  ScopeGuard releasing([&release] { release.Set(); });
  RouterOptions options;
  options.idle = std::chrono::milliseconds(300);
  Relay relay(options);
  relay.SetApp("quiet", app.port());
  const int fd = ConnectToLoopback(relay.port());
  ASSERT_GE(fd, 0);
  ScopeGuard closing([fd] { close(fd); });
  ASSERT_TRUE(SendAll(fd, Get("/quiet/")));
  std::string in;
  for (std::string more = ReadSome(fd); !more.empty(); more = ReadSome(fd)) {
    in += more;
  }
  EXPECT_THAT(in, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(in, testing::EndsWith("\r\n\r\n0123456789"));
}

// A WebSocket through the router: the upgrade goes to the app, its 101
// back, and from then on bytes pass both ways as they are, those sent
// right after either head first.
TEST(Relay, TunnelsAWebSocket) {
  std::string app_saw;
  std::mutex mu;
  RawApp app([&](int fd) {
    const std::string head = ReadHead(fd);
    {
      std::lock_guard<std::mutex> lock(mu);
      app_saw = head;
    }
    if (head.empty()) return;
    // The 101 and the app's first frame in one write.
    SendAll(fd,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Accept: acc\r\n\r\n"
            "\x81\x05hello");
    char buf[4096];
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0 || !SendAll(fd, buf, static_cast<size_t>(n))) return;
    }
  });
  Relay relay;
  relay.SetApp("ws", app.port());
  const int fd = ConnectToLoopback(relay.port());
  ASSERT_GE(fd, 0);
  ScopeGuard closing([fd] { close(fd); });
  // The upgrade and the client's first frame in one write.
  const std::string frame = "\x81\x83mask\x01\x02\x03";
  ASSERT_TRUE(
      SendAll(fd,
              "GET /ws/chat HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
              "Sec-WebSocket-Key: a2V5\r\nSec-WebSocket-Version: 13\r\n"
              "\r\n" +
                  frame));
  std::string in;
  ASSERT_TRUE(ReadUntil(fd, in, "\x81\x05hello")) << in;
  EXPECT_THAT(in, StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
  EXPECT_THAT(in, HasSubstr("\r\nSec-WebSocket-Accept: acc\r\n"));
  EXPECT_THAT(in, HasSubstr("\r\nUpgrade: websocket\r\n"));
  ASSERT_TRUE(ReadUntil(fd, in, frame)) << "the first frame's echo";
  const std::string second(70000, 'z');  // more than one buffer
  ASSERT_TRUE(SendAll(fd, second));
  ASSERT_TRUE(ReadUntil(fd, in, second));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_THAT(app_saw, StartsWith("GET /chat HTTP/1.1\r\n"));
  EXPECT_THAT(app_saw, HasSubstr("\r\nUpgrade: websocket\r\n"));
  EXPECT_THAT(app_saw, HasSubstr("\r\nSec-WebSocket-Key: a2V5\r\n"));
}

// Streams nobody reads any more hold nothing but their connections: another
// app answers at once.
TEST(Relay, AbandonedStreamsDoNotBlockAnotherApp) {
  RawApp endless([](int fd) {
    if (ReadHead(fd).empty()) return;
    SendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "4000\r\n" + std::string(0x4000, 'e') + "\r\n";
    while (SendAll(fd, chunk)) {
    }
  });
  RawApp other([](int fd) {
    if (ReadHead(fd).empty()) return;
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nother");
  });
  Relay relay;
  relay.SetApp("endless", endless.port());
  relay.SetApp("other", other.port());
  std::vector<int> abandoned;
  ScopeGuard closing([&abandoned] {
    for (int fd : abandoned) close(fd);
  });
  for (int i = 0; i < 33; ++i) {
    const int fd = ConnectToLoopback(relay.port());
    ASSERT_GE(fd, 0);
    abandoned.push_back(fd);
    ASSERT_TRUE(SendAll(fd, Get("/endless/")));
  }
  while (endless.connections() < abandoned.size()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int fd = ConnectToLoopback(relay.port());
  ASSERT_GE(fd, 0);
  ScopeGuard close_fd([fd] { close(fd); });
  ASSERT_TRUE(SendAll(fd, Get("/other/")));
  std::string in;
  EXPECT_TRUE(ReadUntil(fd, in, "other")) << in;
}

// The connections the router holds count towards the address's limit, until
// they end.
TEST(Relay, HoldsNoMoreConnectionsThanTheLimit) {
  ServerLimits limits{.app_hosts = true};
  limits.max_connections = 2;
  Relay relay({}, limits);
  const int first = ConnectToLoopback(relay.port());
  const int second = ConnectToLoopback(relay.port());
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ScopeGuard closing([&] {
    close(first);
    close(second);
  });
  // Both are the router's once a request of each was answered.
  for (int fd : {first, second}) {
    std::string in;
    ASSERT_TRUE(SendAll(fd, Get("/none/")));
    ASSERT_TRUE(ReadUntil(fd, in, "no such app\n")) << in;
  }
  const int third = ConnectToLoopback(relay.port());
  ASSERT_GE(third, 0);
  std::string in;
  ReadUntil(third, in, "\r\n\r\n");
  close(third);
  EXPECT_THAT(in, StartsWith("HTTP/1.1 503 "));
}

// Past the body limit: a Content-Length is refused before the app hears of
// the request; chunks that cross it end the app's connection, and the
// client gets 413.
TEST(Relay, RefusesBodiesPastTheLimit) {
  std::atomic<size_t> requests{0};
  RawApp app([&requests](int fd) {
    if (ReadHead(fd).empty()) return;
    ++requests;
    char buf[4096];
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  RouterOptions options;
  options.max_body = 1 << 20;
  Relay relay(options);
  relay.SetApp("app", app.port());
  struct Case {
    const char* name;
    bool chunked;
    size_t requests;  // the app saw in all
  };
  const Case cases[] = {{"length", false, 0}, {"chunks", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ConnectToLoopback(relay.port());
    ASSERT_GE(fd, 0);
    ScopeGuard closing([fd] { close(fd); });
    const std::string block(64 * 1024, 'b');
    std::string head = "POST /app/ HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    head += c.chunked
                ? "Transfer-Encoding: chunked\r\n\r\n"
                : "Content-Length: " + std::to_string(2 << 20) + "\r\n\r\n";
    ASSERT_TRUE(SendAll(fd, head));
    for (int i = 0; i < 32; ++i) {
      const bool sent = c.chunked ? SendAll(fd, "10000\r\n" + block + "\r\n")
                                  : SendAll(fd, block);
      if (!sent) break;  // the router closed its side
    }
    std::string in;
    ReadUntil(fd, in, "\r\n\r\n");
    EXPECT_THAT(in, StartsWith("HTTP/1.1 413 "));
    // The app's thread counts the head it read on its own time, which may
    // come after the client has its answer.
    for (int i = 0; i < 500 && requests.load() < c.requests; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(requests.load(), c.requests);
  }
}

}  // namespace
}  // namespace vorn::local
