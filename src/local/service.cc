#include "local/service.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <exception>
#include <random>

#include "local/auth.h"

namespace vorn::local {

namespace {

// Stored texts are whatever clients sent; bytes that are not UTF-8 are
// replaced rather than making the serialiser throw.
std::string Dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void ReplyError(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(Dump(nlohmann::json{{"error", std::string(text)}}),
                  "application/json");
}

void LogStoreError(const vorn::Error& err) {
  // One write, so that lines of handler threads do not interleave.
  const std::string line = "vorn-local: store: " + err.Text() + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
}

void ReplyStoreError(httplib::Response& res, const vorn::Error& err) {
  LogStoreError(err);
  ReplyError(res, 500, "db access error, try again later.");
}

void ReplyJson(httplib::Response& res, const nlohmann::json& body) {
  res.status = 200;
  res.set_content(Dump(body), "application/json");
}

namespace {

std::string RandomBytes(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()),
                 static_cast<int>(n)) != 1) {
    // The system generator is what OpenSSL failed to read; fall back to the
    // platform's own device.
    std::random_device rd;
    for (char& c : bytes) c = static_cast<char>(rd() & 0xff);
  }
  return bytes;
}

}  // namespace

std::string RandomHex(size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : RandomBytes(n)) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

std::string RandomAlnum(size_t n) {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // 248 is the largest multiple of 62 below 256: no bias.
  while (out.size() < n) {
    for (unsigned char c : RandomBytes(n)) {
      if (c < 248 && out.size() < n) out += kChars[c % 62];
    }
  }
  return out;
}

int64_t Clock::Seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         offset_seconds_.load();
}

int64_t Clock::Nanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         offset_seconds_.load() * 1000000000;
}

int64_t Clock::Advance(int64_t seconds) {
  return offset_seconds_.fetch_add(seconds) + seconds;
}

std::string FormatUtc(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

bool ParseInt(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size() || s.size() - i > 18) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = neg ? -v : v;
  return true;
}

namespace {

// The refusal of a request from its head alone, or Unhandled. The body is
// left unread, so the connection cannot carry another request.
httplib::Server::HandlerResponse CheckHead(Context& ctx,
                                           const Admission& admission,
                                           const httplib::Request& req,
                                           httplib::Response& res) {
  auto refuse = [&](int status, std::string_view text) {
    ReplyError(res, status, text);
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  };
  const std::string raw = req.target.substr(0, req.target.find('?'));
  if (raw.find("%2F") != std::string::npos ||
      raw.find("%2f") != std::string::npos) {
    return refuse(404, "not found");
  }
  if (admission.needs_account && admission.needs_account(req.path)) {
    res.set_header("X-Reqid", req.get_header_value("X-Reqid"));
    vorn::Result<bool> credential = CredentialFromHead(ctx, req);
    if (!credential.ok()) {
      LogStoreError(credential.err);
      return refuse(500, "db access error, try again later.");
    }
    if (!credential.value) return refuse(401, kBadToken);
  }
  const std::string length = req.get_header_value("Content-Length");
  int64_t n = 0;
  if (!length.empty() && (!ParseInt(length, &n) || n < 0 ||
                          static_cast<uint64_t>(n) > admission.max_body)) {
    return refuse(413, "request entity too large");
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

}  // namespace

void PrepareServer(httplib::Server& server, Context& ctx, Admission admission) {
  // Only SO_REUSEADDR: the library's default adds SO_REUSEPORT, with which
  // a second vorn-local would silently share the ports with the first.
  // TCP_NODELAY, which accepted connections inherit: the library writes a
  // reply's headers and body separately, and without it the body waits for
  // the client's delayed acknowledgement (about 40 ms) on a reused
  // connection.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  // Chunked bodies, which name no length, meet the same limit as they come.
  server.set_payload_max_length(admission.max_body);
  auto check = std::make_shared<Admission>(std::move(admission));
  server.set_pre_routing_handler(
      [&ctx, check](const httplib::Request& req, httplib::Response& res) {
        return CheckHead(ctx, *check, req, res);
      });
  // A client that waits for "100 Continue" before sending its body hears
  // the refusal instead.
  server.set_expect_100_continue_handler(
      [&ctx, check](const httplib::Request& req, httplib::Response& res) {
        return CheckHead(ctx, *check, req, res) ==
                       httplib::Server::HandlerResponse::Handled
                   ? res.status
                   : 100;
      });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) {
      ReplyError(res, res.status,
                 res.status == 404   ? "not found"
                 : res.status == 413 ? "request entity too large"
                                     : "bad request");
    }
  });
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        ReplyError(res, 500, "internal error");
      });
}

}  // namespace vorn::local
