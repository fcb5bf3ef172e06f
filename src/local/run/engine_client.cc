/*
 * Speaks HTTP to a Docker Engine over a Unix socket or TCP, and turns its answers into results or
 * readable errors. ParseAddress yields the target that Send connects to, with a new client for
 * each request. Send hands the body piece by piece to the call's on_body or gathers it in the
 * reply; a progress stream takes the first way, a plain answer the second. A failure status still
 * comes back from Send as a reply, so callers check it and ask ReplyError for the text. The
 * remaining helpers cut and escape image references for the request paths.
 */
#include "local/run/engine_client.h"

#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/os.h"
#include "codec/codec.h"

namespace vorn::local::engine {
namespace {

// Bytes past this are still read, then dropped: a longer reply ends normally, but JSON in it is
// cut and no longer parses.
constexpr size_t kKeptBody = 8 << 20;

// Why nothing answers at `a`, learnt by connecting once more by hand:
// httplib only says that the connection failed.
std::string ConnectProblem(const Address& a, const std::string& fallback) {
  if (!a.socket_path.empty()) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::strerror(errno);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path needs room for its closing NUL, which the copy below includes, so a path exactly as
    // long as sun_path is refused too.
    if (a.socket_path.size() >= sizeof sa.sun_path) {
      return "the socket's path is too long";
    }
    std::memcpy(sa.sun_path, a.socket_path.c_str(), a.socket_path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      return std::strerror(errno);
    }
    // This second attempt connected, so errno has nothing to tell and httplib's own reason stands.
    return fallback;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(a.host.c_str(), std::to_string(a.port).c_str(),
                               &hints, &res);
  if (rc != 0) return ::gai_strerror(rc);
  std::string why = fallback;
  // Tries the addresses in order until one connects. The reason given is the last failure seen
  // before that, or the fallback when there was none.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family,
                         ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                         ai->ai_protocol));
    if (fd.get() < 0) continue;
    int err = 0;
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      // A non-blocking connect is still under way here. Once the socket turns writable, SO_ERROR
      // replaces EINPROGRESS with the outcome, 0 for success; each address gets at most 5 seconds.
      if (err == EINPROGRESS) {
        pollfd p{fd.get(), POLLOUT, 0};
        if (::poll(&p, 1, 5000) == 1) {
          socklen_t len = sizeof err;
          ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        } else {
          err = ETIMEDOUT;
        }
      }
    }
    if (err == 0) break;
    why = std::strerror(err);
  }
  ::freeaddrinfo(res);
  return why;
}

}  // namespace

Result<Address> ParseAddress(std::string_view docker_host) {
  if (docker_host.empty()) docker_host = kDefaultHost;
  Address a;
  a.text = std::string(docker_host);
  auto bad = [&a](const std::string& why) {
    return Error::Msg("invalid Docker host \"" + a.text + "\": " + why);
  };
  if (docker_host.substr(0, 7) == "unix://") {
    a.socket_path = std::string(docker_host.substr(7));
    if (a.socket_path.empty() || a.socket_path[0] != '/') {
      return bad("the socket's path is not absolute");
    }
    return a;
  }
  if (docker_host.substr(0, 6) == "tcp://") {
    std::string_view rest = docker_host.substr(6);
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // The last colon is the port's, since an IPv6 host has colons of its own: "[::1]:2375" gives
    // host "::1" and port 2375. A colon at position 0 means an empty host.
    const size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
      return bad("want tcp://host:port");
    }
    std::string_view host = rest.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    const std::string_view port = rest.substr(colon + 1);
    int p = 0;
    for (char c : port) {
      // Testing p before it grows keeps it at 655359 or less, so a long run of digits cannot
      // overflow. A value that passes 65535 with its last digit, such as 65536, is caught after
      // the loop.
      if (c < '0' || c > '9' || p > 65535) return bad("bad port");
      p = p * 10 + (c - '0');
    }
    if (port.empty() || p == 0 || p > 65535) return bad("bad port");
    a.host = std::string(host);
    a.port = p;
    return a;
  }
  return bad("want unix:///path or tcp://host:port");
}

// The lock is held across stop(), so Send cannot clear current_ and destroy the client meanwhile.
// The flag is not reset, so an Abort serves for one cancellation.
void Abort::Fire() {
  std::lock_guard<std::mutex> lock(mu_);
  fired_ = true;
  if (current_ != nullptr) current_->stop();
}

bool Abort::fired() {
  std::lock_guard<std::mutex> lock(mu_);
  return fired_;
}

Result<Reply> Send(const Address& address, const Call& call) {
  const std::string what = call.method + " " + call.path;
  std::unique_ptr<httplib::Client> client;
  try {
    if (!address.socket_path.empty()) {
      // With AF_UNIX, httplib takes the host argument as the socket's path; the port plays no part
      // in connecting.
      client = std::make_unique<httplib::Client>(address.socket_path, 80);
      client->set_address_family(AF_UNIX);
    } else {
      client = std::make_unique<httplib::Client>(address.host, address.port);
    }
  } catch (const std::exception& e) {
    return Error::Msg(what + ": " + e.what());
  }
  const auto idle = call.idle_limit.count();
  client->set_connection_timeout(idle);
  client->set_read_timeout(idle);
  client->set_write_timeout(idle);
  client->set_keep_alive(false);
  client->set_url_encode(false);  // paths come escaped

  httplib::Request req;
  req.method = call.method;
  req.path = call.path;
  // httplib would name the socket's path as the host, which the engine
  // refuses.
  if (!address.socket_path.empty()) req.set_header("Host", "localhost");
  for (const auto& [name, value] : call.headers) req.set_header(name, value);
  if (!call.content_type.empty()) {
    req.set_header("Content-Type", call.content_type);
  }
  req.body = call.body;

  using Clock = std::chrono::steady_clock;
  const bool limited = call.time_limit.count() > 0;
  // Counted from before the connection is made. With a zero time_limit this is simply now, and
  // `limited` keeps it from being used.
  const Clock::time_point deadline = Clock::now() + call.time_limit;
  bool late = false;
  bool stopped = false;
  Reply reply;
  req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    // The deadline is looked at only when a piece of the body arrives; between pieces, idle_limit
    // bounds the wait.
    if (limited && Clock::now() > deadline) {
      late = true;
      return false;
    }
    if (call.on_body) {
      if (!call.on_body(std::string_view(data, n))) {
        // httplib reports a receiver's refusal as a failed request, so this flag tells the
        // caller's own stop from a real failure.
        stopped = true;
        return false;
      }
      return true;
    }
    if (reply.body.size() < kKeptBody) {
      reply.body.append(data, std::min(n, kKeptBody - reply.body.size()));
    }
    return true;
  };

  if (call.abort != nullptr) {
    // Test and registration share one hold of the lock, so a Fire either shows in the flag here or
    // finds this client in current_. There is room for one client, so calls that share an Abort
    // must run one after another.
    std::lock_guard<std::mutex> lock(call.abort->mu_);
    if (call.abort->fired_) return Error::Msg(what + ": request aborted");
    call.abort->current_ = client.get();
  }
  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  bool sent = false;
  try {
    sent = client->send(req, res, err);
  } catch (const std::exception&) {
    // Catching the exception lets the code below clear current_, which would otherwise point to a
    // destroyed client.
    err = httplib::Error::Unknown;
  }
  bool aborted = false;
  if (call.abort != nullptr) {
    std::lock_guard<std::mutex> lock(call.abort->mu_);
    call.abort->current_ = nullptr;
    aborted = call.abort->fired_;
  }
  reply.status = res.status;
  // The order of these checks decides what is reported. A complete reply wins even over a Fire
  // that came late, and a stop by on_body counts as success once a status has arrived. An abort
  // goes before the time limit, and Error::Connection is kept out of the latter so that it is
  // reported as an absent engine.
  if (sent) return reply;
  if (stopped && res.status > 0) return reply;
  if (aborted) return Error::Msg(what + ": request aborted");
  if (late || (limited && Clock::now() > deadline &&
               err != httplib::Error::Connection)) {
    return Error::Msg(what + ": time limit exceeded");
  }
  if (err == httplib::Error::Connection ||
      err == httplib::Error::ConnectionTimeout) {
    return Error::Msg("no Docker Engine at " + address.text + ": " +
                      ConnectProblem(address, httplib::to_string(err)));
  }
  return Error::Msg(what + ": " + httplib::to_string(err));
}

Error ReplyError(const Reply& reply) {
  // Parsing without exceptions turns a body that is not JSON into a value that is no object, so
  // plain text falls through to the code below.
  nlohmann::json j = nlohmann::json::parse(reply.body, nullptr, false);
  if (j.is_object() && j.contains("message") && j["message"].is_string()) {
    return Error::Msg(j["message"].get<std::string>());
  }
  std::string text = reply.body;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  if (!text.empty()) return Error::Msg(text);
  return Error::Msg("the engine replied with status " +
                    std::to_string(reply.status));
}

// Pieces may break anywhere in a message, so an unfinished line stays in buf_ for the next call.
// After one whole message and the start {"sta of another, Line runs once and those five characters
// wait.
bool ProgressStream::Feed(std::string_view data) {
  if (err_) return false;
  buf_.append(data);
  size_t start = 0;
  for (;;) {
    const size_t nl = buf_.find('\n', start);
    if (nl == std::string::npos) break;
    Line(std::string_view(buf_).substr(start, nl - start));
    start = nl + 1;
    if (err_) return false;
  }
  buf_.erase(0, start);
  // A message is small; one that does not end is not the engine's.
  if (buf_.size() > (1 << 20)) {
    err_ = Error::Msg("unreadable progress message from the engine");
  }
  return !err_;
}

Error ProgressStream::Finish() {
  // After an error the leftover text is not read, so the first error stands.
  if (!err_ && !buf_.empty()) Line(buf_);
  buf_.clear();
  return err_;
}

void ProgressStream::Line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
    line.remove_suffix(1);
  }
  if (line.empty()) return;
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) {
    err_ = Error::Msg("unreadable progress message from the engine: " +
                      std::string(line.substr(0, 200)));
    return;
  }
  if (j.contains("error")) {
    // Either member ends the stream with an error, whatever its type: a value without readable
    // text is shown as raw JSON.
    const nlohmann::json& e = j["error"];
    err_ = Error::Msg(e.is_string() ? e.get<std::string>() : e.dump());
  } else if (j.contains("errorDetail")) {
    const nlohmann::json& d = j["errorDetail"];
    err_ = Error::Msg(d.is_object() && d.contains("message") &&
                              d["message"].is_string()
                          ? d["message"].get<std::string>()
                          : d.dump());
  }
}

std::string RegistryAuth(const std::string& user, const std::string& password,
                         const std::string& server) {
  const nlohmann::json j = {
      {"username", user}, {"password", password}, {"serveraddress", server}};
  // Invalid UTF-8 in a password is replaced rather than thrown on.
  return codec::Base64Encode(
      j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
      codec::kBase64Url);
}

ImageRef SplitImage(std::string_view reference) {
  ImageRef r;
  // The digest is cut off first because it has a colon itself, which the tag search below would
  // take for the tag's.
  const size_t at = reference.find('@');
  if (at != std::string_view::npos) {
    r.repository = std::string(reference.substr(0, at));
    r.tag = std::string(reference.substr(at + 1));
    return r;
  }
  const size_t colon = reference.rfind(':');
  const size_t slash = reference.rfind('/');
  // A colon before the last slash belongs to a port: "host:5000/app" has its colon at 4 and its
  // slash at 9, so it stays whole and gets the tag "latest".
  if (colon != std::string_view::npos &&
      (slash == std::string_view::npos || colon > slash)) {
    r.repository = std::string(reference.substr(0, colon));
    r.tag = std::string(reference.substr(colon + 1));
  } else {
    r.repository = std::string(reference);
  }
  if (r.tag.empty()) r.tag = "latest";
  return r;
}

std::string RegistryOf(std::string_view reference) {
  const size_t slash = reference.find('/');
  // Without a slash, a colon can only start a tag: "app:7" names no host.
  if (slash == std::string_view::npos) return "docker.io";
  const std::string_view first = reference.substr(0, slash);
  if (first.find_first_of(".:") != std::string_view::npos ||
      first == "localhost") {
    return std::string(first);
  }
  return "docker.io";
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned, or those from 0x80 up could give a negative index into kHex. Each
  // escaped byte becomes three characters, so "vorn/app" turns into "vorn%2Fapp" and a space into
  // "%20".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace vorn::local::engine
