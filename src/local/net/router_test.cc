// The apps address's proxy: the router in a server of vorn-local's core on
// a port the kernel picks, real httplib servers on loopback as the app's
// instances, and requests from httplib clients.
#include "local/net/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/scope_guard.h"
#include "http/test_socket.h"
#include "local/net/server_setup.h"

namespace vorn::local {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Account ids the tests compare as numbers. The owner and the applicant get their roles in
// RouterServer::SetApp, as `owner` and as the one entry of `acl_list`; the stranger is in neither,
// so it stands for a valid account without any right to the app.
constexpr uint32_t kOwnerUid = 1;
constexpr uint32_t kApplicantUid = 2;
constexpr uint32_t kStrangerUid = 3;

// Bearer tokens the test's credential check knows; any other bearer token
// is a vorn credential that does not verify, and any other Authorization
// the app's own.
const std::map<std::string, uint32_t>& Tokens() {
  // Initialised once even when several threads make the first call, as C++ guarantees for a local
  // static. The map is const from then on, so the caller hook looks tokens up without a lock.
  static const std::map<std::string, uint32_t> tokens = {
      {"Bearer owner-token", kOwnerUid},
      {"Bearer applicant-token", kApplicantUid},
      {"Bearer stranger-token", kStrangerUid},
  };
  return tokens;
}

// Polls once a millisecond for 5000 rounds, about five seconds at the least, and then returns
// without reporting a failure. Instance needs the wait because httplib's stop() acts on a running
// server: stopped too early, the thread would go on to listen and the join would hang.
void WaitRunning(httplib::Server& server) {
  for (int i = 0; i < 5000 && !server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// What an instance saw of one request.
struct Seen {
  std::string method;
  std::string target;
  std::string body;
  // A multimap with case-insensitive names, so a header sent twice is kept twice and Count can
  // tell.
  httplib::Headers headers;
  httplib::MultipartFormDataMap files;
  // The source port of the connection the request came over. Requests with the same value shared
  // one connection, which is how a test can see the router reuse it.
  int remote_port = 0;

  // Gives an empty string for a missing header and for an empty one alike, and a single value when
  // the name occurs more than once. Where absence or a duplicate matters, the tests ask Count as
  // well.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  size_t Count(const std::string& name) const { return headers.count(name); }
};

// A fake instance: records every request and answers with `reply`, by
// default with its own name.
class Instance {
 public:
  using Reply =
      std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit Instance(std::string name, Reply reply = nullptr)
      : name_(std::move(name)), reply_(std::move(reply)) {
    // Runs on httplib's worker threads. The request is recorded before any reply is made, so once
    // a client has its answer, seen() already holds the request. The lock ends before `reply_`
    // runs; a reply that blocks, as in the timeout test, would otherwise block seen() and Last()
    // too.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(Seen{req.method, req.target, req.body, req.headers,
                             req.files, req.remote_port});
      }
      if (reply_) {
        reply_(req, res);
      } else {
        res.set_content(name_, "text/plain");
      }
    };
    // Matches every path, line breaks included, which a plain dot would not. There is no
    // registration for HEAD because httplib hands HEAD requests to the Get handlers.
    const std::string all = R"([\s\S]*)";
    server_.Get(all, handler);
    server_.Post(all, handler);
    server_.Put(all, handler);
    server_.Patch(all, handler);
    server_.Delete(all, handler);
    server_.Options(all, handler);
    // httplib closes a connection after this many requests. No test sends an instance nearly so
    // many, so a connection that ends early is not the instance's doing.
    server_.set_keep_alive_max_count(1000);
    // Binding apart from listening makes the port known, and the kernel queue ready, before the
    // thread starts. The handlers are registered before both, so no request can find the server
    // without them.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    WaitRunning(server_);
  }

  ~Instance() {
    // stop() makes listen_after_bind return, and the join waits for that. The thread uses
    // `server_` and the handlers use `seen_`, so neither may be destroyed before the join is done.
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }

  // Returns a copy made under the lock, so a test can walk it while handlers go on appending.
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  /// The request seen last; nullopt before the first.
  std::optional<Seen> Last() const {
    std::lock_guard<std::mutex> lock(mu_);
    if (seen_.empty()) return std::nullopt;
    return seen_.back();
  }

 private:
  const std::string name_;
  const Reply reply_;
  httplib::Server server_;
  int port_ = 0;
  // Started in the constructor's body, when every member exists, so the handlers may use `mu_` and
  // `seen_` although those are declared after it.
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// A loopback port that refuses connections: bound, never listening, and
// held so that nothing else takes it.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // `addr` was zeroed, so its port is 0 and the kernel picks a free one; getsockname then reads
    // back which. If either call fails, `port_` stays 0.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~RefusingPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An instance written on a bare socket, so that no HTTP library of its own
// touches what it sends: on each connection it answers the first
// `answers_per_connection` requests (requests without a body) with `reply`,
// then closes the connection when the next one comes in. With no answers it
// closes every connection unanswered, as an instance that dies on each
// request.
class ScriptedPort {
 public:
  // The thread starts last, since Serve reads `fd_`, `reply_` and `answers_` without a lock; none
  // of them changes while it runs.
  ScriptedPort(std::string reply, int answers_per_connection)
      : reply_(std::move(reply)), answers_(answers_per_connection) {
    fd_ = http::testing::ListenOnLoopback("scripted port", &port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedPort() {
    {
      // Ends the accept, or the read of a connection still open.
      std::lock_guard<std::mutex> lock(mu_);
      // Set under the same lock Serve takes to note a connection. Either the destructor finds the
      // connection in `conn_` and shuts it down, or Serve finds `stopping_` set and closes it.
      // Without the flag, a connection accepted just in between would leave Serve in a read and
      // the join waiting.
      stopping_ = true;
      shutdown(fd_, SHUT_RDWR);
      if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
    }
    // The listening socket is closed only after the join. Closed earlier, its number could be
    // given to another socket while Serve still calls accept on it.
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

  /// The heads of the requests that came in, each up to its blank line.
  std::vector<std::string> heads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return heads_;
  }

 private:
  // Serves one connection at a time: a second one waits in the listen queue until the first has
  // ended. The loop ends when accept fails, which the destructor's shutdown brings about, or when
  // `stopping_` is seen.
  void Serve() {
    for (;;) {
      const int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) {
          close(conn);
          return;
        }
        conn_ = conn;
      }
      // With `answers_` 1, the first head is recorded and answered (0 >= 1 is false); the second
      // is recorded too, but 1 >= 1 ends the loop and the connection closes without a reply. With
      // `answers_` 0 that happens to the first head. So heads() also counts the requests left
      // unanswered.
      for (int answered = 0;; ++answered) {
        std::string head;
        if (!ReadHead(conn, head)) break;
        {
          std::lock_guard<std::mutex> lock(mu_);
          heads_.push_back(head);
        }
        if (answered >= answers_ || !WriteAll(conn, reply_)) break;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Cleared before the close, so the destructor cannot shut down a number that the system
        // has meanwhile given to another socket.
        conn_ = -1;
      }
      close(conn);
    }
  }

  // Reads a byte at a time so as to take nothing beyond the blank line; a next request on the
  // connection stays unread for the next call. The four bytes "\r\n\r\n" are cut off, so the last
  // header line ends without a line break. A body would be taken for the start of the next head.
  static bool ReadHead(int conn, std::string& head) {
    char c;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n")) {
      // The end of the stream (0) and an error (-1) both end the head, and Serve then drops the
      // connection without recording the partial head.
      if (read(conn, &c, 1) != 1) return false;
      head += c;
    }
    head.resize(head.size() - 4);
    return true;
  }

  // write may take only part of the bytes, so the loop goes on from `off` until all are sent. An
  // empty reply writes nothing and counts as sent.
  static bool WriteAll(int conn, const std::string& bytes) {
    for (size_t off = 0; off < bytes.size();) {
      const ssize_t n = write(conn, bytes.data() + off, bytes.size() - off);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  const std::string reply_;
  const int answers_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Guards `stopping_`, `conn_` and `heads_`, which Serve's thread shares with the test's.
  mutable std::mutex mu_;
  bool stopping_ = false;
  int conn_ = -1;
  std::vector<std::string> heads_;
};

// The router in a server of its own, with apps the test sets.
class RouterServer {
 public:
  explicit RouterServer(RouterOptions options = {}) {
    RouterHooks hooks;
    // Called while the server runs, and tests add apps at that time too, hence the lock and the
    // returned copy. For an unknown name the hook gives a default RouteTarget, which the router
    // answers with 404.
    hooks.target = [this](const std::string& app) {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = apps_.find(app);
      return it == apps_.end() ? RouteTarget{} : it->second;
    };
    // Three outcomes. A header that does not start with "Bearer ", or none at all, gives a default
    // Caller; a bearer token sets `sent_credential`; and only one found in Tokens() also sets
    // `account`. "Bearer forged" thus gives a sent credential without an account.
    hooks.caller = [](const Request& req) {
      Caller caller;
      if (req.get_header_value("Authorization").rfind("Bearer ", 0) != 0) {
        return caller;
      }
      caller.sent_credential = true;
      auto it = Tokens().find(req.get_header_value("Authorization"));
      if (it != Tokens().end()) caller.account = it->second;
      return caller;
    };
    router_ = std::make_unique<AppsRouter>(std::move(hooks), options);
    router_->AddRoutes(server_);
    server_.SetMaxBody(kDefaultMaxRelease);
    // Port 0 lets the kernel choose, so tests running side by side do not collide. Send connects
    // to the port returned.
    port_ = server_.Bind("127.0.0.1", 0);
    server_.Start();
  }

  // The hooks use `mu_` and `apps_`, which are declared last and so destroyed first. The server
  // has to stop before that, or a request still running would reach them after their end.
  ~RouterServer() { server_.Stop(); }

  /// An app of `mode`, owned by kOwnerUid with kApplicantUid on its access
  /// list.
  void SetApp(const std::string& name, std::vector<int> ports,
              int64_t mode = 0) {
    RouteTarget t;
    t.exists = true;
    t.acl_mode = mode;
    t.owner = kOwnerUid;
    t.acl_list = {kApplicantUid};
    t.ports = std::move(ports);
    // The target is complete before the lock is taken, so the hook finds either the old entry or
    // the whole new one. Setting a name again replaces its entry.
    std::lock_guard<std::mutex> lock(mu_);
    apps_[name] = std::move(t);
  }

  /// Sends one request over a new connection, the target as it is.
  httplib::Result Send(const std::string& method, const std::string& target,
                       httplib::Headers headers = {}, std::string body = "",
                       const std::string& content_type = "") const {
    // A client of its own for each request, so no connection to the router outlives the call.
    // Connections that an instance sees kept alive are therefore the router's.
    httplib::Client client("127.0.0.1", port_);
    // httplib would otherwise encode the path again and unpack a compressed body. The tests
    // compare the raw target, such as "%2e%2e", and the raw encoded bytes, so both are turned off.
    client.set_url_encode(false);
    client.set_decompress(false);
    httplib::Request req;
    req.method = method;
    req.path = target;
    req.headers = std::move(headers);
    if (!content_type.empty())
      req.headers.emplace("Content-Type", content_type);
    req.body = std::move(body);
    // The result is empty when no response came back, so the tests check it before they read a
    // status from it.
    return client.send(req);
  }

 private:
  Server server_{ServerLimits{.app_hosts = true}};
  std::unique_ptr<AppsRouter> router_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, RouteTarget> apps_;
};

// ---------------------------------------------------------------------------
// Who may use an app.

enum class Who {
  kOwner,
  kApplicant,
  kStranger,
  kNone,
  kBadCredential,
  kAppsOwnCredential,
};

struct AccessCase {
  int64_t mode;
  Who who;
  Access want;
};

// The rows serve both the decision alone and the whole way through the router. Mode 0 lets
// everybody in, mode 1 the owner and the access list, mode 2 the owner only. A refused caller with
// a verified account gets kForbidden, one without gets kUnauthenticated.
const AccessCase kAccessCases[] = {
    {0, Who::kOwner, Access::kAllowed},
    {0, Who::kApplicant, Access::kAllowed},
    {0, Who::kStranger, Access::kAllowed},
    {0, Who::kNone, Access::kAllowed},
    // A public app takes a vorn credential that does not verify as none,
    // and leaves the app's own to the app.
    {0, Who::kBadCredential, Access::kAllowed},
    {0, Who::kAppsOwnCredential, Access::kAllowed},
    {1, Who::kOwner, Access::kAllowed},
    {1, Who::kApplicant, Access::kAllowed},
    {1, Who::kStranger, Access::kForbidden},
    {1, Who::kNone, Access::kUnauthenticated},
    {1, Who::kBadCredential, Access::kUnauthenticated},
    {1, Who::kAppsOwnCredential, Access::kUnauthenticated},
    {2, Who::kOwner, Access::kAllowed},
    {2, Who::kApplicant, Access::kForbidden},
    {2, Who::kStranger, Access::kForbidden},
    {2, Who::kNone, Access::kUnauthenticated},
    {2, Who::kBadCredential, Access::kUnauthenticated},
    {2, Who::kAppsOwnCredential, Access::kUnauthenticated},
    // A mode the router does not know is as strict as PRIVATE.
    {7, Who::kApplicant, Access::kForbidden},
    {-1, Who::kNone, Access::kUnauthenticated},
};

std::string Trace(const AccessCase& c) {
  // Indexed by the value of Who, so the names have to keep the order of the enumerators, and a new
  // enumerator needs its name at the same place.
  const char* names[] = {"owner",          "applicant",
                         "stranger",       "no credential",
                         "bad credential", "the app's own credential"};
  return "mode " + std::to_string(c.mode) + ", " +
         names[static_cast<int>(c.who)];
}

// Gives what the caller hook in RouterServer makes of the header that CredentialOf sends for the
// same Who. The two have to agree, or the shared table would mean different things in its two
// tests. The app's own credential is the same as none, since the hook only looks at bearer tokens.
Caller CallerOf(Who who) {
  switch (who) {
    case Who::kOwner:
      return Caller{true, kOwnerUid};
    case Who::kApplicant:
      return Caller{true, kApplicantUid};
    case Who::kStranger:
      return Caller{true, kStrangerUid};
    case Who::kNone:
      return Caller{};
    case Who::kBadCredential:
      return Caller{true, std::nullopt};
    case Who::kAppsOwnCredential:
      return Caller{};
  }
  return Caller{};
}

httplib::Headers CredentialOf(Who who) {
  switch (who) {
    case Who::kOwner:
      return {{"Authorization", "Bearer owner-token"}};
    case Who::kApplicant:
      return {{"Authorization", "Bearer applicant-token"}};
    case Who::kStranger:
      return {{"Authorization", "Bearer stranger-token"}};
    case Who::kNone:
      return {};
    // Has the bearer form but is not in Tokens(), so it counts as sent and names no account.
    case Who::kBadCredential:
      return {{"Authorization", "Bearer forged"}};
    case Who::kAppsOwnCredential:
      return {{"Authorization", "Basic dTpw"}};
  }
  return {};
}

TEST(DecideAccess, ModesAgainstCallers) {
  for (const AccessCase& c : kAccessCases) {
    SCOPED_TRACE(Trace(c));
    EXPECT_EQ(DecideAccess(c.mode, kOwnerUid, {kApplicantUid}, CallerOf(c.who)),
              c.want);
  }
}

TEST(RouterAccess, RefusalsReachTheClientAndNeverTheInstance) {
  Instance instance("one");
  RouterServer router;
  for (const AccessCase& c : kAccessCases) {
    SCOPED_TRACE(Trace(c));
    // The row's index in the table makes the name, from "app0" for the first row on, so each row
    // has an app of its own and no mode set for an earlier row plays a part.
    const std::string app = "app" + std::to_string(&c - kAccessCases);
    router.SetApp(app, {instance.port()}, c.mode);
    // One instance serves all the rows, so what matters is how its count changes: one more for an
    // allowed request, none for a refused one.
    const size_t before = instance.seen().size();
    auto res = router.Send("GET", "/" + app + "/x", CredentialOf(c.who));
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    switch (c.want) {
      case Access::kAllowed: {
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, "one");
        ASSERT_EQ(instance.seen().size(), before + 1);
        const Seen seen = *instance.Last();
        // Only the app's own credential reaches it; a vorn one that did
        // not verify names no account.
        EXPECT_EQ(seen.Header("Authorization"),
                  c.who == Who::kAppsOwnCredential ? "Basic dTpw" : "");
        if (c.who == Who::kBadCredential) {
          EXPECT_EQ(seen.Count("X-Vorn-Account"), 0u);
        }
        // Goes on to the next row, past the check after the switch that the count is unchanged; a
        // `break` would run into it and fail.
        continue;
      }
      case Access::kUnauthenticated:
        EXPECT_EQ(res->status, 401);
        // Only a bearer token that fails gets "bad credential". The app's own credential is
        // answered as if none had been sent.
        EXPECT_EQ(res->body, c.who == Who::kBadCredential
                                 ? "bad credential\n"
                                 : "credential required\n");
        EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Bearer");
        break;
      case Access::kForbidden:
        EXPECT_EQ(res->status, 403);
        EXPECT_EQ(res->body, "access denied\n");
        break;
    }
    // Reached by the refused rows only: the router answered them itself, without asking the
    // instance.
    EXPECT_EQ(instance.seen().size(), before);
  }
}

// ---------------------------------------------------------------------------
// Where a request goes.

TEST(SplitAppTarget, FirstSegmentIsTheApp) {
  struct Case {
    const char* target;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // A name is taken as written: "/ap%70/x" is refused, not decoded to "ap". Upper case, a dot or a
  // semicolon rules a name out, while an underscore, a hyphen and a digit are fine. In "//app" the
  // first segment is empty, but in "/app//x" the doubled slash belongs to the app's target and
  // stays.
  const Case cases[] = {
      {"/app", std::pair("app", "/")},
      {"/app/", std::pair("app", "/")},
      {"/app?x=1", std::pair("app", "/?x=1")},
      {"/app/a/b?x=1", std::pair("app", "/a/b?x=1")},
      {"/my_app-2/a%2Fb?q=%20", std::pair("my_app-2", "/a%2Fb?q=%20")},
      {"/app//x", std::pair("app", "//x")},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"app/x", std::nullopt},
      {"*", std::nullopt},
      {"http://127.0.0.1/app/x", std::nullopt},
      {"//app", std::nullopt},
      {"/App/x", std::nullopt},
      {"/ap%70/x", std::nullopt},
      {"/app.x", std::nullopt},
      {"/app;x", std::nullopt},
      {"/../app", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = SplitAppTarget(c.target);
    // Ends the test on a mismatch, so `c.want` surely has a value where it is dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->app, c.want->first);
      EXPECT_EQ(got->target, c.want->second);
    }
  }
  // A name may have up to 64 characters; with 65 the target names no app.
  EXPECT_TRUE(SplitAppTarget("/" + std::string(64, 'a')));
  EXPECT_FALSE(SplitAppTarget("/" + std::string(65, 'a')));
}

TEST(Router, StripsTheAppAndKeepsTheRawQuery) {
  Instance instance("one");
  RouterServer router;
  router.SetApp("app", {instance.port()});
  // Escapes reach the instance as sent: "%2e%2e" is neither decoded nor resolved as a parent
  // directory, and "%2F" in the query does not become a slash.
  const std::pair<const char*, const char*> cases[] = {
      {"/app/", "/"},
      {"/app/a/b?x=1", "/a/b?x=1"},
      {"/app/?x=%2F&y", "/?x=%2F&y"},
      {"/app/a%20b/%2e%2e", "/a%20b/%2e%2e"},
  };
  for (const auto& [sent, want] : cases) {
    SCOPED_TRACE(sent);
    auto res = router.Send("GET", sent);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    auto seen = instance.Last();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->target, want);
  }
}

// "/<app>" alone is not the app's root: its relative links would resolve
// against "/". It is redirected, the query kept; a method other than GET
// and HEAD with 308, which a client repeats as it was.
TEST(Router, RedirectsTheAppWithoutItsSlash) {
  Instance instance("one");
  RouterServer router;
  router.SetApp("app", {instance.port()});
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;
  };
  const Case cases[] = {
      {"GET", "/app", 301, "/app/"},
      {"HEAD", "/app?x=1&y", 301, "/app/?x=1&y"},
      {"POST", "/app", 308, "/app/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto res = router.Send(c.method, c.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Location"), c.location);
  }
  // The router answers the redirect itself, for POST as well, so the instance sees none of these
  // requests.
  EXPECT_TRUE(instance.seen().empty());
}

TEST(Router, RoundRobinReachesEachInstanceInTurn) {
  Instance a("a"), b("b"), c("c");
  Instance other("other");
  RouterServer router;
  router.SetApp("app", {a.port(), b.port(), c.port()});
  router.SetApp("bpp", {other.port()});
  // Holds how often each name came back, not in which order. Six requests over three instances
  // make two each, wherever the round begins.
  std::multiset<std::string> replies;
  for (int i = 0; i < 6; ++i) {
    // Requests to another app do not move this app's turn.
    ASSERT_TRUE(router.Send("GET", "/bpp/"));
    auto res = router.Send("GET", "/app/");
    ASSERT_TRUE(res);
    replies.insert(res->body);
  }
  EXPECT_EQ(replies.count("a"), 2u);
  EXPECT_EQ(replies.count("b"), 2u);
  EXPECT_EQ(replies.count("c"), 2u);
}

TEST(Router, SharesTheTurnAmongConcurrentRequests) {
  Instance a("a"), b("b");
  RouterServer router;
  router.SetApp("app", {a.port(), b.port()});
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::multiset<std::string> replies;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto res = router.Send("GET", "/app/");
        // Taken after Send has returned, so that the requests themselves overlap and only the
        // counting is serialised.
        std::lock_guard<std::mutex> lock(mu);
        replies.insert(res && res->status == 200 ? res->body : "failed");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // 8 threads with 10 requests each make 80, so 40 for each instance. The split is exact only if
  // every request takes one turn, with no turn skipped or given out twice.
  EXPECT_EQ(replies.count("a"), size_t{kThreads * kEach / 2});
  EXPECT_EQ(replies.count("b"), size_t{kThreads * kEach / 2});
  EXPECT_EQ(a.seen().size() + b.seen().size(), size_t{kThreads * kEach});
}

TEST(Router, KeepsConnectionsToInstancesAlive) {
  Instance instance("one");
  RouterServer router;
  router.SetApp("app", {instance.port()});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(router.Send("GET", "/app/"));
  // The five requests came to the router over five connections. A single source port at the
  // instance means that the router carried them all over one connection of its own.
  std::set<int> ports;
  for (const Seen& s : instance.seen()) ports.insert(s.remote_port);
  EXPECT_EQ(ports.size(), 1u) << "each request opened a connection";
}

TEST(Router, ForwardsEveryMethodWithItsBody) {
  Instance instance("one");
  RouterServer router;
  router.SetApp("app", {instance.port()});
  struct Case {
    const char* method;
    const char* body;
  };
  // The cases with an empty body are sent without a Content-Type, so that header is checked only
  // where there is a body.
  const Case cases[] = {
      {"POST", "{\"a\":1}"}, {"PUT", "put body"}, {"PATCH", "patch body"},
      {"DELETE", ""},        {"OPTIONS", ""},     {"HEAD", ""},
      {"GET", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto res = router.Send(c.method, "/app/thing", {}, c.body,
                           *c.body ? "application/json" : "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    ASSERT_TRUE(instance.Last());
    const Seen s = *instance.Last();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.target, "/thing");
    EXPECT_EQ(s.body, c.body);
    if (*c.body) {
      EXPECT_EQ(s.Header("Content-Type"), "application/json");
    }
  }
}

TEST(Router, PassesAMultipartBodyOn) {
  Instance instance("one");
  RouterServer router;
  router.SetApp("app", {instance.port()});
  const std::string body =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "line one\r\nline two\r\n"
      "--XyZ--\r\n";
  auto res = router.Send("POST", "/app/upload", {}, body,
                         "multipart/form-data; boundary=XyZ");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  ASSERT_TRUE(instance.Last());
  const Seen s = *instance.Last();
  EXPECT_EQ(s.Header("Content-Type"), "multipart/form-data; boundary=XyZ");
  ASSERT_EQ(s.files.count("file"), 1u);
  EXPECT_EQ(s.files.find("file")->second.filename, "a.txt");
  // The line break before the closing boundary belongs to the boundary, so the content ends at
  // "two". The instance's own parser filled `files`, which it can do only if the body and its
  // boundary parameter arrive unchanged.
  EXPECT_EQ(s.files.find("file")->second.content, "line one\r\nline two");
}

// ---------------------------------------------------------------------------
// Headers both ways.

TEST(Router, CredentialsNeverReachTheApp) {
  Instance instance("one");
  RouterServer router;
  router.SetApp("pub", {instance.port()}, 0);
  router.SetApp("priv", {instance.port()}, 2);
  // Headers a client might send to pose as the router, together with some to be passed on. "X-Hop"
  // is named in Connection, which makes it a hop-by-hop header that a proxy has to drop;
  // "X-Custom" is not, and has to arrive.
  const httplib::Headers forged = {
      {"X-Vorn-Account", "99"},
      {"Cookie", "session=secret"},
      {"X-Forwarded-For", "6.6.6.6"},
      {"X-Forwarded-Prefix", "/evil"},
      {"Proxy-Authorization", "Basic eA=="},
      {"Connection", "X-Hop"},
      {"X-Hop", "hop"},
      {"X-Custom", "kept"},
  };

  httplib::Headers with_token = forged;
  with_token.emplace("Authorization", "Bearer owner-token");
  auto res = router.Send("GET", "/priv/", with_token);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  ASSERT_TRUE(instance.Last());
  Seen s = *instance.Last();
  EXPECT_EQ(s.Count("Authorization"), 0u);
  EXPECT_EQ(s.Header("Cookie"), "session=secret");
  EXPECT_EQ(s.Count("Proxy-Authorization"), 0u);
  EXPECT_EQ(s.Count("X-Hop"), 0u);
  // The count comes first because Header returns one value only: a forged "99" passed on beside
  // the router's own value could otherwise go unnoticed.
  ASSERT_EQ(s.Count("X-Vorn-Account"), 1u);
  EXPECT_EQ(s.Header("X-Vorn-Account"), std::to_string(kOwnerUid));
  ASSERT_EQ(s.Count("X-Forwarded-For"), 1u);
  EXPECT_EQ(s.Header("X-Forwarded-For"), "127.0.0.1");
  ASSERT_EQ(s.Count("X-Forwarded-Prefix"), 1u);
  EXPECT_EQ(s.Header("X-Forwarded-Prefix"), "/priv");
  EXPECT_EQ(s.Header("X-Custom"), "kept");

  // Without a credential the app learns of no account at all.
  res = router.Send("GET", "/pub/", forged);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  ASSERT_TRUE(instance.Last());
  s = *instance.Last();
  EXPECT_EQ(s.Count("X-Vorn-Account"), 0u);
  EXPECT_EQ(s.Header("Cookie"), "session=secret");
  EXPECT_EQ(s.Header("X-Forwarded-Prefix"), "/pub");
}

TEST(Router, PassesTheAppsReplyAsItIs) {
  Instance instance("one", [](const httplib::Request&, httplib::Response& res) {
    res.status = 418;
    res.headers.emplace("Set-Cookie", "a=1; HttpOnly");
    res.headers.emplace("Set-Cookie", "b=2");
    res.headers.emplace("X-App", "yes");
    res.set_content("short and stout", "text/plain");
  });
  RouterServer router;
  router.SetApp("app", {instance.port()});
  auto res = router.Send("GET", "/app/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 418);
  EXPECT_EQ(res->body, "short and stout");
  EXPECT_EQ(res->get_header_value("X-App"), "yes");
  std::vector<std::string> cookies;
  // Entries with an equal name keep the order in which they were inserted, so the cookies can be
  // compared as a sequence.
  auto [first, last] = res->headers.equal_range("Set-Cookie");
  for (auto it = first; it != last; ++it) cookies.push_back(it->second);
  // Scoped to the app: every app shares the one origin.
  EXPECT_THAT(cookies,
              ElementsAre("a=1; HttpOnly; Path=/app/", "b=2; Path=/app/"));
  // The app's length and the one the router's server sets for the body must not both be sent.
  EXPECT_EQ(res->headers.count("Content-Length"), 1u);
}

// The router's own server would compress a text reply for a client that
// accepts it, and cut the asked-for range out of it, once more. The
// instances here are raw so that no server of theirs does either.
TEST(Router, LeavesEncodingAndRangesToTheApp) {
  // The length is given because the text has a zero byte in it, at which a plain string
  // constructor would stop after 3 bytes. The 18 are the 17 characters written and the literal's
  // closing zero, and match the Content-Length in the reply.
  const std::string encoded("\x1f\x8b\x08\x00 pretend gzip", 18);
  ScriptedPort gzip(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
      "Content-Encoding: gzip\r\nContent-Length: 18\r\n"
      "Connection: close\r\n\r\n" +
          encoded,
      1);
  // Bytes 2 to 5 of ten are the four bytes "2345". Cutting 2-5 out of those four again could not
  // give the same body, so a second cut would show.
  ScriptedPort range(
      "HTTP/1.1 206 Partial Content\r\nContent-Type: text/plain\r\n"
      "Content-Range: bytes 2-5/10\r\nContent-Length: 4\r\n"
      "Connection: close\r\n\r\n2345",
      1);
  RouterServer router;
  router.SetApp("gzip", {gzip.port()});
  router.SetApp("range", {range.port()});

  auto res = router.Send("GET", "/gzip/", {{"Accept-Encoding", "gzip, br"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(gzip.heads().size(), 1u);
  EXPECT_THAT(gzip.heads()[0], HasSubstr("\r\nAccept-Encoding: gzip, br"));
  EXPECT_EQ(res->body, encoded);
  EXPECT_EQ(res->headers.count("Content-Encoding"), 1u);
  EXPECT_EQ(res->get_header_value("Content-Encoding"), "gzip");

  res = router.Send("GET", "/range/", {{"Range", "bytes=2-5"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(range.heads().size(), 1u);
  EXPECT_THAT(range.heads()[0], HasSubstr("\r\nRange: bytes=2-5"));
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->body, "2345");
  EXPECT_EQ(res->headers.count("Content-Range"), 1u);
  EXPECT_EQ(res->get_header_value("Content-Range"), "bytes 2-5/10");
}

TEST(Router, HeadKeepsTheAppsLength) {
  Instance instance("eleven char");
  RouterServer router;
  router.SetApp("app", {instance.port()});
  auto res = router.Send("HEAD", "/app/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  // "eleven char" has 11 characters. The length describes the body a GET would get, although none
  // is sent; a length taken from the empty body would be 0.
  EXPECT_EQ(res->get_header_value("Content-Length"), "11");
  ASSERT_TRUE(instance.Last());
  EXPECT_EQ(instance.Last()->method, "HEAD");
}

// ---------------------------------------------------------------------------
// Instances that are not there, refuse or fail.

TEST(Router, RefusesWhatItCannotRoute) {
  RouterServer router;
  // Known but without a port, which gives a 502 that names the app, where an unknown app gives a
  // 404.
  router.SetApp("app", {});
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/nope/x", 404, "no such app\n"},
      {"/App/x", 404, "no such app\n"},
      {"/a.b/x", 404, "no such app\n"},
      {"/", 404, "apps are reached at /<app>/\n"},
      {"/app/x", 502, "no instance of app is running\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = router.Send("GET", c.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_THAT(res->get_header_value("Content-Type"), HasSubstr("text/plain"));
  }
  // Targets no app name can come from are refused without harm.
  for (const std::string& target :
       {"/" + std::string(100000, 'a'), "/app/" + std::string(100000, 'b'),
        std::string("*"), std::string("/%00%ff/x")}) {
    // Keeps the trace short for the targets of 100000 characters.
    SCOPED_TRACE(target.substr(0, 20));
    auto res = router.Send("OPTIONS", target);
    // The server may also drop such a request without a response, so an empty result passes; if
    // there is an answer, it has to be an error.
    if (res) {
      EXPECT_GE(res->status, 400);
    }
  }
}

TEST(Router, FailsOverFromAPortThatRefuses) {
  RefusingPort refusing;
  Instance instance("one");
  RouterServer router;
  router.SetApp("app", {refusing.port(), instance.port()});
  router.SetApp("dead", {refusing.port()});
  // Two ports and four requests, so the round comes to the refusing port as well, yet every
  // request ends at the instance. A refused connection has carried nothing, which is why even a
  // POST may move on to the next port.
  for (int i = 0; i < 4; ++i) {
    auto res = router.Send("POST", "/app/", {}, "body", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "one");
  }
  EXPECT_EQ(instance.seen().size(), 4u);

  auto res = router.Send("GET", "/dead/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(res->body, "instances of dead did not answer\n");
}

// A request that reached an instance may have had its effect there, so it
// is not sent to another.
TEST(Router, DoesNotRepeatARequestThatFailedAtAnInstance) {
  ScriptedPort closing("", 0);
  Instance instance("one");
  RouterServer router;
  // The closing port is listed first, and the round of a new router begins with the first port.
  // Each pass of the loop uses two turns, so the first request of the next pass meets the closing
  // port again.
  router.SetApp("app", {closing.port(), instance.port()});
  // GET gets no second try either: the connection that closed was a new one, not one kept from an
  // earlier request.
  for (const char* method : {"POST", "GET"}) {
    SCOPED_TRACE(method);
    auto res = router.Send(method, "/app/", {}, "", "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 502);
    EXPECT_EQ(res->body, "instances of app did not answer\n");
    // The round moves on: the next request goes to the other instance.
    res = router.Send(method, "/app/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_EQ(instance.seen().size(), 2u);
  EXPECT_EQ(closing.heads().size(), 2u) << "a failed request was sent again";
}

// An instance may close a kept-alive connection just as the router sends
// the next request on it; a request that cannot have had an effect twice
// then goes once more over a new connection.
TEST(Router, ResendsAnIdempotentRequestOnlyOverAKeptConnectionThatClosed) {
  struct Case {
    const char* method;
    int status;
    size_t heads;  // requests the instance saw in all
  };
  // For GET the instance sees the first request, the second on the kept connection, and the second
  // again on a new one: three heads and a 200. For POST the second is not sent again, which leaves
  // two heads and a 502.
  const Case cases[] = {{"GET", 200, 3}, {"POST", 502, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Without "Connection: close" an HTTP/1.1 reply leaves the connection open, so the router
    // keeps it for its next request. The instance then reads that request and closes.
    ScriptedPort instance("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 1);
    RouterServer router;
    router.SetApp("app", {instance.port()});
    auto res = router.Send(c.method, "/app/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Goes over the connection the first one left open, which the instance
    // closes.
    res = router.Send(c.method, "/app/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(instance.heads().size(), c.heads);
  }
}

TEST(Router, AnswersGatewayTimeoutForAnInstanceThatDoesNotReply) {
  std::promise<void> release;
  // A shared future, since the handler is kept in a std::function, which has to be copyable, and a
  // plain future is not.
  std::shared_future<void> released = release.get_future().share();
  Instance instance("slow",
                    [released](const httplib::Request&, httplib::Response&) {
                      released.wait();
                    });
  // Before the instance stops, which waits for its handlers.
  ScopeGuard release_instance([&] { release.set_value(); });
  RouterOptions options;
  // Shortens the wait for a silent instance to 200 ms. The handler stays blocked until the test
  // ends, so the 504 can only come from this limit.
  options.idle = std::chrono::milliseconds(200);
  RouterServer router(options);
  router.SetApp("app", {instance.port()});
  auto res = router.Send("GET", "/app/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 504);
  EXPECT_EQ(res->body, "app did not reply in time\n");
}

}  // namespace
}  // namespace vorn::local
