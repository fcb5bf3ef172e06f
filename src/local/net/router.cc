#include "local/net/router.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

// Asio's headers, which Beast's include, use std::exchange without
// including <utility> (GCC 12, C++20), so it comes first; sorting would put
// it after them.
// clang-format off
#include <utility>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
// clang-format on

#include "local/net/deadline.h"
#include "local/net/relay_headers.h"
#include "local/net/request_reader.h"
#include "local/net/taken_connection.h"

namespace vorn::local {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kMaxAppName = 64;
// Each direction of an exchange has one buffer of this size, reused for the
// life of the connection: the slower side sets the pace.
constexpr size_t kRelayBuffer = 64 * 1024;
// After a refusal that leaves a body unread, what the client still sends
// is read and dropped for a while, so that closing does not reset the
// connection before the client has read the refusal.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 4 * 1024 * 1024;
// The largest form body a "Mivo" signature may cover: it is read whole.
constexpr size_t kMaxSignedForm = 16 << 20;
// Idle connections to instances older than this are closed rather than
// reused: servers commonly end idle keep-alive connections after about five
// seconds, and a request sent just as that happens fails in a way that
// cannot be told from an app that failed.
constexpr auto kIdleReuse = std::chrono::seconds(2);
constexpr size_t kIdlePerPort = 8;

std::string_view View(boost::beast::string_view s) {
  return {s.data(), s.size()};
}

bool SameName(std::string_view a, std::string_view b) {
  return SameHeaderName(a, b);
}

bool IsAppChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Beast's parser over bytes in the relay's buffers: it keeps the head and
// counts the body, whose bytes the relay passes on as they came (framing
// included), never gathering them.
template <bool kRequest>
class MessageReader : public http::basic_parser<kRequest> {
 public:
  explicit MessageReader(uint64_t body_limit) : body_limit_(body_limit) {
    // No limit at all (boost::none) refuses every length in Boost 1.74.
    this->body_limit(std::numeric_limits<uint64_t>::max());
    this->header_limit(std::numeric_limits<uint32_t>::max());
    this->eager(true);
  }

  std::string method;
  std::string target;
  int status = 0;
  std::string reason;
  int version = 11;
  std::vector<Header> headers;
  bool too_large = false;
  /// Where the body's bytes (without their framing) go as well, when set.
  std::string* sink = nullptr;

  /// Takes what it can of `data`: the head only once it is whole (none of
  /// it before), then the body as far as it goes. Returns the bytes taken;
  /// `ec` is set on a fault.
  size_t Feed(const char* data, size_t n, error_code& ec) {
    size_t used = 0;
    const bool in_head = !this->is_header_done();
    while (used < n && !this->is_done()) {
      const size_t k = this->put(asio::const_buffer(data + used, n - used), ec);
      used += k;
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) break;
      if (in_head && this->is_header_done()) break;
      if (k == 0) break;
    }
    return used;
  }

 private:
  void on_request_impl(http::verb, boost::beast::string_view m,
                       boost::beast::string_view t, int v,
                       error_code&) override {
    method = std::string(View(m));
    target = std::string(View(t));
    version = v;
  }
  void on_response_impl(int code, boost::beast::string_view r, int v,
                        error_code&) override {
    status = code;
    reason = std::string(View(r));
    version = v;
  }
  void on_field_impl(http::field, boost::beast::string_view name,
                     boost::beast::string_view value, error_code&) override {
    headers.push_back(
        Header{std::string(View(name)), std::string(View(value))});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<uint64_t>&,
                         error_code&) override {}
  size_t on_body_impl(boost::beast::string_view piece,
                      error_code& ec) override {
    return Keep(piece, ec);
  }
  void on_chunk_header_impl(uint64_t, boost::beast::string_view,
                            error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, boost::beast::string_view piece,
                            error_code& ec) override {
    return Keep(piece, ec);
  }
  void on_finish_impl(error_code&) override {}

  size_t Count(size_t n, error_code& ec) {
    body_bytes_ += n;
    if (body_bytes_ > body_limit_) {
      too_large = true;
      ec = http::error::body_limit;
      return 0;
    }
    return n;
  }
  size_t Keep(boost::beast::string_view piece, error_code& ec) {
    const size_t n = Count(piece.size(), ec);
    if (n > 0 && sink != nullptr) sink->append(piece.data(), n);
    return n;
  }

  const uint64_t body_limit_;
  uint64_t body_bytes_ = 0;
};

using RequestParser = MessageReader<true>;
using ReplyParser = MessageReader<false>;

// One direction's buffer: bytes read land in [end, size), the reader takes
// them from [start, end).
struct RelayBuffer {
  std::vector<char> bytes = std::vector<char>(kRelayBuffer);
  size_t start = 0;
  size_t end = 0;

  const char* data() const { return bytes.data() + start; }
  size_t size() const { return end - start; }
  void Take(size_t n) {
    start += n;
    if (start == end) start = end = 0;
  }
  // Room for the next read, after moving what is left to the front.
  asio::mutable_buffer Room() {
    if (start > 0) {
      std::memmove(bytes.data(), bytes.data() + start, end - start);
      end -= start;
      start = 0;
    }
    return asio::buffer(bytes.data() + end, bytes.size() - end);
  }
  bool Full() const { return start == 0 && end == bytes.size(); }
};

// A target's path, without its query.
std::string_view TargetPath(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// The value of "ticket=" in a target's query, as sent; "" when none.
std::string TicketOf(std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.substr(0, 7) == "ticket=") return std::string(pair.substr(7));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// What a request's Host names at the apps address.
struct HostName {
  enum Kind {
    kPathForm,    // 127.0.0.1, localhost or [::1]: apps at /<app>/
    kAppHost,     // <app>.localhost: that app at /
    kOtherLocal,  // another *.localhost name: no app
    kForeign,     // anything else
  };
  Kind kind = kForeign;
  std::string app;  // of kAppHost, in lower case
};

// Browsers send the name in lower case, curl as it was typed: the app's
// label is matched with case ignored. Exactly one label before
// ".localhost" names an app.
HostName NameOfHost(std::string_view host) {
  HostName out;
  if (LoopbackHost(host, false)) {
    out.kind = HostName::kPathForm;
    return out;
  }
  if (!host.empty() && host[0] == '[') return out;
  const std::string_view name = host.substr(0, host.find(':'));
  constexpr std::string_view kSuffix = ".localhost";
  if (name.size() <= kSuffix.size() ||
      !SameName(name.substr(name.size() - kSuffix.size()), kSuffix) ||
      !LoopbackHost("localhost" + std::string(host.substr(name.size())),
                    false)) {
    return out;
  }
  out.kind = HostName::kOtherLocal;
  const std::string_view label = name.substr(0, name.size() - kSuffix.size());
  if (label.size() > kMaxAppName) return out;
  std::string app;
  for (char c : label) {
    const char lower =
        c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (!IsAppChar(lower)) return out;
    app += lower;
  }
  out.kind = HostName::kAppHost;
  out.app = std::move(app);
  return out;
}

std::string Refusal(int status, std::string_view text,
                    const std::vector<Header>& extra, bool close) {
  const char* reason = "Error";
  switch (status) {
    case 301:
      reason = "Moved Permanently";
      break;
    case 303:
      reason = "See Other";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 413:
      reason = "Payload Too Large";
      break;
    case 421:
      reason = "Misdirected Request";
      break;
    case 431:
      reason = "Request Header Fields Too Large";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 501:
      reason = "Not Implemented";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 504:
      reason = "Gateway Timeout";
      break;
    default:
      break;
  }
  const std::string body = std::string(text) + "\n";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\n";
  for (const Header& h : extra) out += h.name + ": " + h.value + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  return out + "\r\n" + body;
}

}  // namespace

struct AppsRouter::State {
  State(RouterHooks h, RouterOptions o) : hooks(std::move(h)), options(o) {
    options.head_bytes = std::min(options.head_bytes, kRelayBuffer);
  }

  // Where the next request to `app` starts its round.
  size_t NextStart(const std::string& app) {
    std::lock_guard<std::mutex> lock(rr_mu);
    return next[app]++;
  }

  ~State() {
    for (auto& [port, list] : idle) {
      for (const IdleUpstream& i : list) ::close(i.fd);
    }
  }

  // A kept-alive connection to `port` that an exchange left, or -1.
  int TakeIdle(int port) {
    std::lock_guard<std::mutex> lock(idle_mu);
    auto it = idle.find(port);
    if (it == idle.end()) return -1;
    std::vector<IdleUpstream>& list = it->second;
    int fd = -1;
    while (!list.empty() && fd < 0) {
      IdleUpstream last = list.back();
      list.pop_back();
      // One the instance closed meanwhile (or that holds bytes nobody
      // asked for) is no use.
      char probe;
      const bool quiet =
          ::recv(last.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
          (errno == EAGAIN || errno == EWOULDBLOCK);
      if (quiet && SteadyClock::now() - last.since < kIdleReuse) {
        fd = last.fd;
      } else {
        ::close(last.fd);
      }
    }
    if (list.empty()) idle.erase(it);
    return fd;
  }

  void GiveIdle(int port, int fd) {
    std::vector<int> old;
    {
      std::lock_guard<std::mutex> lock(idle_mu);
      const auto now = SteadyClock::now();
      std::vector<IdleUpstream>& list = idle[port];
      // The oldest go first: they are the likeliest to be closed by now.
      list.erase(std::remove_if(list.begin(), list.end(),
                                [&](const IdleUpstream& i) {
                                  const bool stale =
                                      now - i.since >= kIdleReuse;
                                  if (stale) old.push_back(i.fd);
                                  return stale;
                                }),
                 list.end());
      if (list.size() < kIdlePerPort) {
        list.push_back(IdleUpstream{fd, now});
        fd = -1;
      }
    }
    for (int o : old) ::close(o);
    if (fd >= 0) ::close(fd);
  }

  struct IdleUpstream {
    int fd;
    SteadyClock::time_point since;
  };

  const RouterHooks hooks;
  RouterOptions options;
  std::mutex rr_mu;  // guards next
  std::unordered_map<std::string, size_t> next;
  std::mutex idle_mu;  // guards idle
  std::unordered_map<int, std::vector<IdleUpstream>> idle;
};

namespace {

// One client connection of the apps address and the connection to an
// instance its requests go to. Everything runs on the client socket's I/O
// thread; every wait is the one deadline's.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  using State = AppsRouter::State;

  Relay(std::shared_ptr<State> state, tcp::socket socket,
        std::shared_ptr<void> slot)
      : slot_(std::move(slot)),
        state_(std::move(state)),
        opts_(state_->options),
        client_(std::move(socket)),
        upstream_(client_.get_executor()),
        deadline_(client_.get_executor()) {
    error_code ec;
    const tcp::endpoint peer = client_.remote_endpoint(ec);
    if (!ec) {
      peer_addr_ = peer.address().to_string();
      peer_port_ = peer.port();
    }
  }

  void Start() { NextRequest(); }

 private:
  friend class vorn::local::Deadline;  // calls TimedOut
  enum class Phase {
    kWaiting,    // for the next request
    kHead,       // a request's head is coming
    kExchange,   // the request goes on, no reply head passed back yet
    kReplying,   // the reply's head went to the client
    kTunnel,     // an upgraded connection, bytes both ways
    kLingering,  // the last answer went; the client's rest is dropped
    kDone,
  };

  // ---- the one deadline ----

  void Arm(std::chrono::milliseconds span) {
    deadline_.Arm(span, shared_from_this());
  }
  void Touch() {
    if (phase_ == Phase::kExchange || phase_ == Phase::kReplying ||
        phase_ == Phase::kTunnel) {
      Arm(opts_.idle);
    }
  }

  void TimedOut() {
    switch (phase_) {
      case Phase::kHead:
        Answer(400, "bad request", {}, true);
        return;
      case Phase::kExchange:
        CloseUpstream();
        Answer(504, app_ + " did not reply in time", {}, true);
        return;
      default:
        Close();
        return;
    }
  }

  // Every operation's completion checks that it still belongs to the
  // course of things: a refusal or a time-out starts a new one.
  bool Current(uint64_t course) const {
    return course == course_ && phase_ != Phase::kDone;
  }

  // ---- a request's head ----

  void NextRequest() {
    if (served_ >= 1000) {
      Close();
      return;
    }
    phase_ = Phase::kWaiting;
    req_ = std::make_unique<RequestParser>(opts_.max_body);
    reply_started_ = false;
    body_unread_ = false;
    Arm(opts_.keep_alive_idle);
    ParseHead();
  }

  void ParseHead() {
    if (cbuf_.size() > 0 && phase_ == Phase::kWaiting) {
      phase_ = Phase::kHead;
      Arm(opts_.head_time);
    }
    if (cbuf_.size() > 0) {
      const std::string_view seen(cbuf_.data(), cbuf_.size());
      const size_t crlf = seen.find("\r\n\r\n");
      const size_t lf = seen.find("\n\n");
      const size_t end =
          std::min(crlf == std::string_view::npos ? crlf : crlf + 4,
                   lf == std::string_view::npos ? lf : lf + 2);
      if (end == std::string_view::npos ? seen.size() >= opts_.head_bytes
                                        : end > opts_.head_bytes) {
        Answer(431, "request header fields too large", {}, true);
        return;
      }
      if (end != std::string_view::npos) {
        if (!RawHeadIsClean(seen.substr(0, end))) {
          Answer(400, "bad request", {}, true);
          return;
        }
        error_code ec;
        const size_t used = req_->Feed(cbuf_.data(), end, ec);
        if (ec || !req_->is_header_done()) {
          Answer(400, "bad request", {}, true);
          return;
        }
        cbuf_.Take(used);
        OnHead();
        return;
      }
    }
    ReadClient([this] { ParseHead(); });
  }

  void OnHead() {
    const RequestParser& r = *req_;
    body_unread_ = !r.is_done();
    client_keep_alive_ = r.keep_alive();
    size_t hosts = 0;
    std::string host;
    for (const Header& h : r.headers) {
      if (SameName(h.name, "Host")) {
        ++hosts;
        host = h.value;
      }
    }
    if (hosts != 1) {
      Answer(400, "bad request", {}, true);
      return;
    }
    const HostName named = NameOfHost(host);
    if (named.kind == HostName::kForeign) {
      Answer(421, "this server answers to 127.0.0.1 only", {}, true);
      return;
    }
    if (const int fault = FramingFault(r.headers, true)) {
      Answer(fault,
             fault == 501 ? "transfer coding not implemented" : "bad request",
             {}, true);
      return;
    }
    host_form_ = named.kind != HostName::kPathForm;
    std::optional<AppTarget> where;
    if (named.kind == HostName::kAppHost && !r.target.empty() &&
        r.target[0] == '/') {
      // Nothing to strip: the app has the host to itself.
      where = AppTarget{named.app, r.target};
    } else if (!host_form_) {
      where = SplitAppTarget(r.target);
    }
    if (!where) {
      Answer(404,
             r.target == "/" && !host_form_ ? "apps are reached at /<app>/"
                                            : std::string("no such app"),
             {}, false);
      return;
    }
    app_ = where->app;
    forward_target_ = where->target;
    const std::string_view rest =
        host_form_ ? std::string_view("/")
                   : std::string_view(r.target).substr(1 + app_.size());
    if (rest.empty() || rest[0] == '?') {
      // The app's relative links resolve against "/<app>/", never "/".
      const bool plain = r.method == "GET" || r.method == "HEAD";
      Answer(plain ? 301 : 308, "moved to /" + app_ + "/",
             {Header{"Location", "/" + app_ + "/" + std::string(rest)}}, false);
      return;
    }
    if (named.kind == HostName::kAppHost &&
        TargetPath(forward_target_) == kTicketPath) {
      EnterWithTicket(TicketOf(forward_target_));
      return;
    }
    if (r.content_length() && *r.content_length() > opts_.max_body) {
      Answer(413, "request entity too large", {}, true);
      return;
    }
    host_ = host;
    console_cookie_.clear();
    if (state_->hooks.console_cookie) {
      console_cookie_ = state_->hooks.console_cookie();
    }
    held_.clear();
    held_body_.clear();
    continued_ = false;
    if (SignedForm()) {
      phase_ = Phase::kExchange;
      Arm(opts_.idle);
      req_->sink = &held_body_;
      if (Expects100()) {
        continued_ = true;
        Continue(&Relay::HoldBody);
        return;
      }
      HoldBody();
      return;
    }
    Admit();
  }

  // A browser that brings the console's ticket leaves with the cookie of
  // an app session, for this host only.
  void EnterWithTicket(const std::string& ticket) {
    std::string session;
    try {
      if (state_->hooks.redeem_ticket && !ticket.empty()) {
        session = state_->hooks.redeem_ticket(ticket, app_);
      }
    } catch (...) {
      session.clear();
    }
    // The ticket sat in the URL: no page it leads to may pass it on.
    std::vector<Header> extra{{"Cache-Control", "no-store"},
                              {"Referrer-Policy", "no-referrer"}};
    if (session.empty()) {
      Answer(403,
             "this link was used or has expired: open the app from the "
             "console again",
             std::move(extra), false);
      return;
    }
    extra.push_back({"Location", "/"});
    extra.push_back({"Set-Cookie", std::string(kAppSessionCookie) + "=" +
                                       session +
                                       "; Path=/; HttpOnly; SameSite=Lax"});
    Answer(303, "signed in to " + app_, std::move(extra), false);
  }

  // A "Mivo" signature over a form body: the body is read before the
  // signature is checked.
  bool SignedForm() const {
    if (req_->is_done()) return false;
    bool signature = false;
    bool form = false;
    for (const Header& h : req_->headers) {
      if (SameName(h.name, "Authorization")) {
        signature = h.value.rfind("Mivo ", 0) == 0;
      }
      if (SameName(h.name, "Content-Type")) {
        form = h.value.size() >= 33 &&
               strncasecmp(h.value.data(), "application/x-www-form-urlencoded",
                           33) == 0;
      }
    }
    return signature && form;
  }

  // Reads a signed form's body whole, its bytes as they came in held_.
  void HoldBody() {
    if (req_->is_done()) {
      req_->sink = nullptr;
      body_unread_ = false;
      Admit();
      return;
    }
    if (cbuf_.size() > 0) {
      error_code ec;
      const size_t used = req_->Feed(cbuf_.data(), cbuf_.size(), ec);
      if (ec || held_body_.size() > kMaxSignedForm) {
        const bool large = req_->too_large || !ec;
        Answer(large ? 413 : 400,
               large ? "request entity too large" : "bad request", {}, true);
        return;
      }
      held_.append(cbuf_.data(), used);
      cbuf_.Take(used);
      if (used > 0) {
        HoldBody();
        return;
      }
    }
    ReadClient([this] { HoldBody(); });
  }

  void Admit() {
    const RequestParser& r = *req_;
    Request head =
        MakeRequest(RequestHead{r.method, r.target, r.version, r.headers,
                                std::nullopt, false, true, false},
                    std::move(held_body_));
    held_body_.clear();
    head.remote_addr = peer_addr_;
    head.remote_port = peer_port_;
    RouteTarget target;
    Caller caller;
    try {
      target = state_->hooks.target(app_);
      if (!target.unknown && target.exists) caller = state_->hooks.caller(head);
    } catch (...) {
      target.unknown = true;
    }
    // At its own host, and only there, a browser's app session stands in
    // for the credential it cannot send.
    if (host_form_ && !caller.sent_credential && !caller.unchecked &&
        !target.unknown && target.exists && state_->hooks.app_session) {
      const std::string id = CookieValue(r.headers, kAppSessionCookie);
      try {
        if (!id.empty()) caller.account = state_->hooks.app_session(id, app_);
      } catch (...) {
        caller.unchecked = true;
      }
    }
    if (target.unknown || caller.unchecked) {
      Answer(500, "the app's settings could not be read", {}, false);
      return;
    }
    if (!target.exists) {
      Answer(404, "no such app", {}, false);
      return;
    }
    switch (
        DecideAccess(target.acl_mode, target.owner, target.acl_list, caller)) {
      case Access::kAllowed:
        break;
      case Access::kUnauthenticated:
        Answer(
            401,
            caller.sent_credential ? "bad credential" : "credential required",
            {Header{"WWW-Authenticate", "Bearer"}}, false);
        return;
      case Access::kForbidden:
        Answer(403, "access denied", {}, false);
        return;
    }
    if (target.ports.empty()) {
      Answer(502, "no instance of " + app_ + " is running", {}, false);
      return;
    }
    ports_ = std::move(target.ports);
    account_ = caller.account;
    drop_authorization_ = caller.sent_credential;
    upgrade_ = AsksForWebSocket(r.headers);
    idempotent_ =
        r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS";
    ++course_;
    phase_ = Phase::kExchange;
    Arm(opts_.idle);
    first_port_ = state_->NextStart(app_);
    tried_ = 0;
    resent_ = false;
    TryPort();
  }

  // ---- the connection to an instance ----

  void TryPort() {
    if (tried_ >= ports_.size()) {
      Answer(502, "instances of " + app_ + " did not answer", {}, true);
      return;
    }
    const int port = ports_[(first_port_ + tried_) % ports_.size()];
    ++tried_;
    CloseUpstream();
    upstream_port_ = port;
    upstream_reused_ = false;
    ubuf_.start = ubuf_.end = 0;
    if (!resent_) {
      const int idle = state_->TakeIdle(port);
      error_code ec;
      if (idle >= 0) upstream_.assign(tcp::v4(), idle, ec);
      if (idle >= 0 && !ec) {
        upstream_reused_ = true;
        SendHead();
        return;
      }
      if (idle >= 0) ::close(idle);
    }
    Arm(opts_.connect_limit);
    const uint64_t course = course_;
    upstream_.async_connect(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                      static_cast<unsigned short>(port)),
        [self = shared_from_this(), course](const error_code& ec) {
          if (!self->Current(course)) return;
          if (ec) {
            self->CloseUpstream();
            self->TryPort();
            return;
          }
          error_code ignored;
          self->upstream_.set_option(tcp::no_delay(true), ignored);
          self->Arm(self->opts_.idle);
          self->SendHead();
        });
  }

  std::string RequestHeadBytes() const {
    const RequestParser& r = *req_;
    // An HTTP/1.0 client cannot read chunks: asked in its version, the app
    // answers it in a form it can read.
    std::string out = r.method + " " + forward_target_ +
                      (r.version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
    const std::vector<std::string> listed = Tokens(r.headers, "Connection");
    for (const Header& h : r.headers) {
      if (IsHopByHop(h.name) || Listed(h.name, listed) || IsOwnHeader(h.name) ||
          (drop_authorization_ && SameName(h.name, "Authorization"))) {
        continue;
      }
      if (SameName(h.name, "Cookie")) {
        std::string kept = WithoutCookie(h.value, kAppSessionCookie);
        if (!console_cookie_.empty())
          kept = WithoutCookie(kept, console_cookie_);
        if (!kept.empty()) out += h.name + ": " + kept + "\r\n";
        continue;
      }
      out += h.name + ": " + h.value + "\r\n";
    }
    if (r.chunked()) out += "Transfer-Encoding: chunked\r\n";
    if (upgrade_) out += "Connection: Upgrade\r\nUpgrade: websocket\r\n";
    if (account_)
      out += "X-Vorn-Account: " + std::to_string(*account_) + "\r\n";
    out += "X-Forwarded-For: " + peer_addr_ + "\r\n";
    out += "X-Forwarded-Host: " + host_ + "\r\n";
    out += "X-Forwarded-Proto: http\r\n";
    if (!host_form_) out += "X-Forwarded-Prefix: /" + app_ + "\r\n";
    out += "X-Real-IP: " + peer_addr_ + "\r\n";
    out += "Forwarded: for=\"" + peer_addr_ + "\";host=\"" + host_ +
           "\";proto=http\r\n";
    return out + "\r\n";
  }

  void SendHead() {
    request_head_ = RequestHeadBytes();
    const uint64_t course = course_;
    WriteAll(upstream_, request_head_.data(), request_head_.size(), course,
             [this](bool ok) {
               if (!ok) {
                 UpstreamFailed();
                 return;
               }
               if (!held_.empty()) {
                 WriteAll(upstream_, held_.data(), held_.size(), course_,
                          [this](bool sent) {
                            if (!sent) {
                              CloseUpstream();
                              Answer(502,
                                     "instances of " + app_ + " did not answer",
                                     {}, true);
                              return;
                            }
                            SendBody();
                          });
                 return;
               }
               if (Expects100() && !continued_) {
                 Continue(&Relay::SendBody);
                 return;
               }
               SendBody();
             });
  }

  // Tells the client to send its body, then goes on with `next`; a client
  // gone by then ends the connection.
  void Continue(void (Relay::*next)()) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    WriteAll(client_, kContinue.data(), kContinue.size(), course_,
             [this, next](bool sent) {
               if (!sent) {
                 Close();
                 return;
               }
               (this->*next)();
             });
  }

  bool Expects100() const {
    if (req_->is_done()) return false;
    for (const Header& h : req_->headers) {
      if (SameName(h.name, "Expect") && SameName(h.value, "100-continue")) {
        return true;
      }
    }
    return false;
  }

  // The failure of the instance's connection before any of its reply came.
  void UpstreamFailed() {
    const bool stale = upstream_reused_ && idempotent_ && !resent_ &&
                       !body_unread_ && ubuf_.size() == 0;
    CloseUpstream();
    if (stale) {
      // A kept-alive connection the instance closed under the request: the
      // request is sent once more, over a new one.
      resent_ = true;
      --tried_;
      TryPort();
      return;
    }
    Answer(502, "instances of " + app_ + " did not answer", {}, true);
  }

  // The request's body, from the client's buffer to the instance, as it
  // came (its chunks' framing included).
  void SendBody() {
    if (req_->is_done()) {
      body_unread_ = false;
      ReadReplyHead();
      return;
    }
    if (cbuf_.size() == 0) {
      ReadClient([this] { SendBody(); });
      return;
    }
    error_code ec;
    const size_t used = req_->Feed(cbuf_.data(), cbuf_.size(), ec);
    if (ec) {
      CloseUpstream();
      if (req_->too_large) {
        Answer(413, "request entity too large", {}, true);
      } else {
        Answer(400, "bad request", {}, true);
      }
      return;
    }
    if (used == 0) {
      // A chunk's size line is not whole yet.
      if (cbuf_.Full()) {
        CloseUpstream();
        Answer(400, "bad request", {}, true);
        return;
      }
      ReadClient([this] { SendBody(); });
      return;
    }
    WriteAll(upstream_, cbuf_.data(), used, course_, [this, used](bool ok) {
      if (!ok) {
        CloseUpstream();
        Answer(502, "instances of " + app_ + " did not answer", {}, true);
        return;
      }
      cbuf_.Take(used);
      SendBody();
    });
  }

  // ---- the reply ----

  void ReadReplyHead() {
    res_ = std::make_unique<ReplyParser>(std::numeric_limits<uint64_t>::max());
    if (req_->method == "HEAD") res_->skip(true);
    ParseReplyHead();
  }

  void ParseReplyHead() {
    if (ubuf_.size() > 0) {
      const std::string_view seen(ubuf_.data(), ubuf_.size());
      const size_t crlf = seen.find("\r\n\r\n");
      const size_t lf = seen.find("\n\n");
      const size_t end =
          std::min(crlf == std::string_view::npos ? crlf : crlf + 4,
                   lf == std::string_view::npos ? lf : lf + 2);
      if (end == std::string_view::npos && ubuf_.Full()) {
        BadReply();
        return;
      }
      if (end != std::string_view::npos) {
        error_code ec;
        const size_t used = res_->Feed(ubuf_.data(), end, ec);
        if (ec || !res_->is_header_done() ||
            !RawHeadIsClean(seen.substr(0, end)) ||
            FramingFault(res_->headers, false) != 0) {
          BadReply();
          return;
        }
        ubuf_.Take(used);
        if (res_->status >= 100 && res_->status < 200 && res_->status != 101) {
          // An interim reply (100 Continue, 103): the router answered
          // Expect itself, so these go no further.
          ReadReplyHead();
          return;
        }
        if (res_->status == 101) {
          // Switching to what the client never asked for cannot be undone.
          if (!upgrade_) {
            BadReply();
            return;
          }
          PassUpgrade();
          return;
        }
        PassReplyHead();
        return;
      }
    }
    ReadMore(
        upstream_, ubuf_, [this] { ParseReplyHead(); },
        [this](const error_code&) { UpstreamFailed(); });
  }

  void BadReply() {
    CloseUpstream();
    Answer(502, "instances of " + app_ + " did not answer", {}, true);
  }

  void PassReplyHead() {
    const ReplyParser& r = *res_;
    const std::vector<std::string> listed = Tokens(r.headers, "Connection");
    // A body that ends with the connection can only reach the client the
    // same way.
    const bool until_close = !r.is_done() && !r.chunked() &&
                             !r.content_length() && req_->method != "HEAD";
    reply_close_ = until_close || !client_keep_alive_ || !r.keep_alive();
    upstream_keep_ = r.keep_alive() && !until_close;
    std::string out =
        "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
    for (const Header& h : r.headers) {
      if (IsHopByHop(h.name) || Listed(h.name, listed)) continue;
      if (SameName(h.name, "Set-Cookie")) {
        const std::string name = CookieName(h.value);
        if (name == kAppSessionCookie ||
            (!console_cookie_.empty() && name == console_cookie_)) {
          continue;
        }
        // At its own host an app's cookies are its own as they are.
        out += h.name + ": " +
               (host_form_ ? h.value : CookieAtApp(h.value, app_)) + "\r\n";
        continue;
      }
      out += h.name + ": " + h.value + "\r\n";
    }
    if (r.chunked()) out += "Transfer-Encoding: chunked\r\n";
    if (reply_close_ || !client_keep_alive_) {
      out += "Connection: close\r\n";
      reply_close_ = true;
    }
    out += "\r\n";
    head_out_ = std::move(out);
    phase_ = Phase::kReplying;
    reply_started_ = true;
    WriteAll(client_, head_out_.data(), head_out_.size(), course_,
             [this](bool ok) {
               if (!ok) {
                 Close();
                 return;
               }
               PassReplyBody();
             });
  }

  // The app took the WebSocket: its 101 goes back, then the two
  // connections are one, byte for byte, until either closes.
  void PassUpgrade() {
    const ReplyParser& r = *res_;
    const std::vector<std::string> listed = Tokens(r.headers, "Connection");
    std::string out = "HTTP/1.1 101 " + r.reason + "\r\n";
    for (const Header& h : r.headers) {
      if (IsHopByHop(h.name) || Listed(h.name, listed)) continue;
      out += h.name + ": " + h.value + "\r\n";
    }
    out += "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
    head_out_ = std::move(out);
    phase_ = Phase::kTunnel;
    reply_started_ = true;
    WriteAll(client_, head_out_.data(), head_out_.size(), course_,
             [this](bool ok) {
               if (!ok) {
                 Close();
                 return;
               }
               // What either side sent after its head goes across first.
               Pump(true);
               Pump(false);
             });
  }

  // One direction of a tunnel: what is in its buffer goes to the other
  // side, then the next read.
  void Pump(bool from_client) {
    RelayBuffer& buf = from_client ? cbuf_ : ubuf_;
    tcp::socket& from = from_client ? client_ : upstream_;
    tcp::socket& to = from_client ? upstream_ : client_;
    if (buf.size() > 0) {
      const size_t n = buf.size();
      WriteAll(to, buf.data(), n, course_, [this, from_client, n](bool ok) {
        if (!ok) {
          Close();
          return;
        }
        (from_client ? cbuf_ : ubuf_).Take(n);
        Pump(from_client);
      });
      return;
    }
    ReadMore(
        from, buf, [this, from_client] { Pump(from_client); },
        [this](const error_code&) { Close(); });
  }

  void PassReplyBody() {
    if (res_->is_done()) {
      ReplyDone();
      return;
    }
    if (ubuf_.size() == 0) {
      ReadMore(
          upstream_, ubuf_, [this] { PassReplyBody(); },
          [this](const error_code& ec) {
            if (ec == asio::error::eof && !res_->chunked() &&
                !res_->content_length()) {
              error_code done;
              res_->put_eof(done);
              ReplyDone();
              return;
            }
            Close();
          });
      return;
    }
    error_code ec;
    const size_t used = res_->Feed(ubuf_.data(), ubuf_.size(), ec);
    if (ec || (used == 0 && ubuf_.Full())) {
      Close();
      return;
    }
    if (used == 0) {
      ReadMore(
          upstream_, ubuf_, [this] { PassReplyBody(); },
          [this](const error_code&) { Close(); });
      return;
    }
    WriteAll(client_, ubuf_.data(), used, course_, [this, used](bool ok) {
      if (!ok) {
        Close();
        return;
      }
      ubuf_.Take(used);
      PassReplyBody();
    });
  }

  void ReplyDone() {
    ++served_;
    if (!upstream_keep_ || ubuf_.size() > 0) {
      CloseUpstream();
    } else {
      // Kept for whichever exchange goes to this port next.
      error_code ec;
      const int fd = upstream_.release(ec);
      if (!ec) state_->GiveIdle(upstream_port_, fd);
      upstream_port_ = -1;
    }
    if (reply_close_) {
      Linger();
      return;
    }
    NextRequest();
  }

  // ---- the router's own answers ----

  void Answer(int status, const std::string& text, std::vector<Header> extra,
              bool close) {
    ++course_;
    if (reply_started_) {
      Close();
      return;
    }
    // A body not read yet never will be.
    const bool closing = close || body_unread_ || !client_keep_alive_;
    head_out_ = Refusal(status, text, extra, closing);
    reply_started_ = true;
    phase_ = Phase::kReplying;
    Arm(opts_.keep_alive_idle);
    WriteAll(client_, head_out_.data(), head_out_.size(), course_,
             [this, closing](bool ok) {
               if (!ok) {
                 Close();
                 return;
               }
               ++served_;
               if (closing) {
                 Linger();
               } else {
                 NextRequest();
               }
             });
  }

  void Linger() {
    CloseUpstream();
    phase_ = Phase::kLingering;
    ++course_;
    error_code ec;
    client_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      Close();
      return;
    }
    Arm(kLinger);
    Drain();
  }
  void Drain() {
    client_.async_read_some(cbuf_.Room(), [self = shared_from_this()](
                                              const error_code& ec, size_t n) {
      self->drained_ += n;
      self->cbuf_.start = self->cbuf_.end = 0;
      if (ec || self->drained_ > kLingerBytes) {
        self->Close();
      } else {
        self->Drain();
      }
    });
  }

  // ---- reading and writing ----

  // Reads more of the client's bytes, then `next`.
  template <class Next>
  void ReadClient(Next next) {
    if (cbuf_.Full()) {
      Answer(431, "request header fields too large", {}, true);
      return;
    }
    ReadMore(client_, cbuf_, next, [this](const error_code&) { Close(); });
  }

  // Reads more of `from` into `buf` (one of this exchange's buffers), then
  // `next()`; `failed(ec)` on an error, the end of the stream included. The
  // handlers run only while the exchange is still on the course it was on,
  // and may use `this`: the read holds the exchange alive.
  template <class Next, class Failed>
  void ReadMore(tcp::socket& from, RelayBuffer& buf, Next next, Failed failed) {
    const uint64_t course = course_;
    from.async_read_some(
        buf.Room(), [self = shared_from_this(), course, &buf, next, failed](
                        const error_code& ec, size_t n) {
          if (!self->Current(course)) return;
          if (ec) {
            failed(ec);
            return;
          }
          buf.end += n;
          self->Touch();
          next();
        });
  }

  // Writes all of [data, data + n) to `to`, a piece at a time (each piece
  // counts as a sign of life), then `done(ok)`.
  template <class Done>
  void WriteAll(tcp::socket& to, const char* data, size_t n, uint64_t course,
                Done done) {
    if (n == 0) {
      done(true);
      return;
    }
    to.async_write_some(
        asio::buffer(data, n), [self = shared_from_this(), &to, data, n, course,
                                done](const error_code& ec, size_t wrote) {
          if (!self->Current(course)) return;
          if (ec) {
            done(false);
            return;
          }
          self->Touch();
          self->WriteAll(to, data + wrote, n - wrote, course, done);
        });
  }

  void CloseUpstream() {
    error_code ec;
    upstream_.shutdown(tcp::socket::shutdown_both, ec);
    upstream_.close(ec);
    upstream_port_ = -1;
  }

  void Close() {
    phase_ = Phase::kDone;
    ++course_;
    deadline_.Cancel();
    CloseUpstream();
    error_code ec;
    client_.shutdown(tcp::socket::shutdown_both, ec);
    client_.close(ec);
  }

  // The server's count of this connection, let go with it.
  const std::shared_ptr<void> slot_;
  const std::shared_ptr<State> state_;
  const RouterOptions& opts_;
  tcp::socket client_;
  tcp::socket upstream_;
  Deadline deadline_;
  uint64_t course_ = 0;
  Phase phase_ = Phase::kWaiting;
  std::string peer_addr_;
  int peer_port_ = 0;
  RelayBuffer cbuf_;
  RelayBuffer ubuf_;
  std::unique_ptr<RequestParser> req_;
  std::unique_ptr<ReplyParser> res_;
  // The head sent to the instance, and the one sent to the client.
  std::string request_head_;
  std::string head_out_;
  size_t served_ = 0;
  size_t drained_ = 0;
  bool client_keep_alive_ = true;
  bool body_unread_ = false;
  bool reply_started_ = false;
  bool reply_close_ = false;
  bool upstream_keep_ = false;
  bool upstream_reused_ = false;
  bool idempotent_ = false;
  bool resent_ = false;
  int upstream_port_ = -1;
  std::string app_;
  std::string forward_target_;
  // The request came for "<app>.localhost" rather than for "/<app>/".
  bool host_form_ = false;
  std::string host_;
  std::optional<uint32_t> account_;
  bool drop_authorization_ = false;
  // The request asks for a WebSocket, which is passed on.
  bool upgrade_ = false;
  std::string console_cookie_;
  // A signed form's body: its bytes as they came, and without framing for
  // the signature's check.
  std::string held_;
  std::string held_body_;
  // The router already answered the client's Expect: 100-continue.
  bool continued_ = false;
  std::vector<int> ports_;
  size_t first_port_ = 0;
  size_t tried_ = 0;
};

}  // namespace

Access DecideAccess(int64_t acl_mode, uint32_t owner,
                    const std::vector<uint32_t>& acl_list,
                    const Caller& caller) {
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

std::string AppHostUrl(std::string_view app, int port) {
  return "http://" + std::string(app) + ".localhost:" + std::to_string(port) +
         "/";
}

AppsRouter::AppsRouter(RouterHooks hooks, RouterOptions options)
    : state_(std::make_shared<State>(std::move(hooks), options)) {}

AppsRouter::~AppsRouter() = default;

void AppsRouter::AddRoutes(Server& server) {
  std::shared_ptr<State> state = state_;
  server.TakeConnections([state](std::unique_ptr<TakenConnection> taken) {
    std::make_shared<Relay>(state, std::move(taken->socket),
                            std::move(taken->slot))
        ->Start();
  });
}

}  // namespace vorn::local
