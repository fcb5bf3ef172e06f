/*
 * Implements the pieces that carry an HTTP exchange and drives it across redirects. Header keys
 * its fields by a canonical spelling, so setters and lookups agree on names whatever the case. The
 * body readers stack: ReadAll pulls through a LimitedReader, which pulls from the underlying
 * Reader, and a returned count of 0 ends the stream. Client::Do sits on top: it works out one
 * deadline, passes the request to the transport, and either returns the reply or discards its body
 * and builds the next request from copies saved before the first send. Those copies are needed
 * because each request is moved into the transport, body included.
 */
#include "http/http.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "http/url.h"

namespace vorn::http {
namespace {

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  // strchr also matches the terminating NUL of its string, so without the `c != 0` test a NUL byte
  // would pass as a token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 ||
         code == 308;
}

int EffectivePort(const Url& u) {
  if (u.port != 0) return u.port;
  return u.scheme == "https" ? 443 : 80;
}

// Scheme, host and port must all match, so going from http to https on the same host counts as
// another origin. Only the host is compared without regard to case.
bool SameOrigin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && AsciiLower(a.host) == AsciiLower(b.host) &&
         EffectivePort(a) == EffectivePort(b);
}

// Reads what is left of a redirect reply (a little, so that its connection
// can serve the next hop) and closes it.
void Discard(Body& body) {
  char buf[4096];
  size_t total = 0;
  // Stops once 16384 bytes are read, which is four full buffers. A longer body is closed before
  // its end, giving up the connection instead of downloading the rest. A read error just ends the
  // loop, since the reply is being thrown away anyway.
  while (total < 4 * sizeof buf) {
    auto n = body.Read(buf, sizeof buf);
    if (!n.ok() || n.value == 0) break;
    total += n.value;
  }
  (void)body.Close();
}

}  // namespace

std::string Header::Canonical(std::string_view name) {
  std::string out(name);
  // The whole name is checked before a letter changes: a name with a non-token character, such as
  // "foo bar", comes back untouched, and its lookups are therefore case-sensitive.
  for (unsigned char c : out) {
    if (!IsTokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    // A letter is raised at the start and after each '-', the others are lowered: "x-REQUEST-id"
    // becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

void Header::Set(std::string_view name, std::string value) {
  // Assigning a one-element list drops all earlier values of the name, where Add appends to them.
  fields_[Canonical(name)] = {std::move(value)};
}

void Header::Add(std::string_view name, std::string value) {
  fields_[Canonical(name)].push_back(std::move(value));
}

void Header::Del(std::string_view name) { fields_.erase(Canonical(name)); }

std::string Header::Get(std::string_view name) const {
  auto it = fields_.find(Canonical(name));
  if (it == fields_.end() || it->second.empty()) return "";
  return it->second.front();
}

std::vector<std::string> Header::Values(std::string_view name) const {
  auto it = fields_.find(Canonical(name));
  return it == fields_.end() ? std::vector<std::string>() : it->second;
}

bool Header::Has(std::string_view name) const {
  return fields_.count(Canonical(name)) != 0;
}

Result<size_t> BytesBody::Read(char* buf, size_t n) {
  // Clamping pos_ to the size keeps the unsigned subtraction from wrapping. With 10 bytes and n =
  // 4, successive calls return 4, 4, 2 and then 0, the end of the stream.
  size_t left = bytes_->size() - std::min(pos_, bytes_->size());
  size_t k = std::min(n, left);
  if (k != 0) std::memcpy(buf, bytes_->data() + pos_, k);
  pos_ += k;
  return k;
}

Error BodyTooLarge(size_t limit) {
  // Whole mebibytes print as MiB, anything else as bytes: 67108864 gives "64 MiB", 1000 gives
  // "1000 bytes". Zero is a multiple too, so it is excluded to read "0 bytes".
  std::string size = limit != 0 && limit % (size_t{1} << 20) == 0
                         ? std::to_string(limit >> 20) + " MiB"
                         : std::to_string(limit) + " bytes";
  return Error::Msg("the reply body is larger than " + size);
}

Result<size_t> LimitedReader::Read(char* buf, size_t n) {
  // An empty request must not reach the probe below, which would take a byte from inner_ although
  // the caller asked for none.
  if (n == 0) return size_t{0};
  if (left_ == 0) {
    // One byte more tells a body that ends at the limit from a longer one.
    char probe;
    auto extra = inner_.Read(&probe, 1);
    if (!extra.ok()) return extra.err;
    if (extra.value == 0) return size_t{0};
    return BodyTooLarge(limit_);
  }
  // The request is capped at left_, so the subtraction cannot wrap as long as inner_ keeps to the
  // Reader contract of returning at most what was asked.
  auto got = inner_.Read(buf, std::min(n, left_));
  if (got.ok()) left_ -= got.value;
  return got;
}

Result<std::string> ReadAll(Reader& body, size_t limit) {
  LimitedReader limited(body, limit);
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = limited.Read(buf, sizeof buf);
    // The bytes gathered so far travel with the error, so a caller can still use the partial body.
    if (!n.ok()) return Result<std::string>(std::move(out), n.err);
    if (n.value == 0) return out;
    out.append(buf, n.value);
  }
}

// Unlike ReadAll this has no size limit: it runs until the body ends or fails, and leaves closing
// to the caller.
Error Drain(Reader& body) {
  char buf[16384];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n.ok()) return n.err;
    if (n.value == 0) return Error();
  }
}

std::string Response::Status() const {
  std::string s = std::to_string(status_code);
  // With an empty reason only the number remains, with no trailing space: "404".
  if (!reason.empty()) s += " " + reason;
  return s;
}

std::string StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // Unlisted codes, 306 or 299 for instance, give an empty phrase rather than an error.
    default:
      return "";
  }
}

std::chrono::milliseconds RunControl::Left() const {
  // Loaded once, so a deadline that another thread moves or clears meanwhile cannot change between
  // the zero test and the arithmetic.
  const Clock::rep at = deadline_.load();
  if (at == 0) return std::chrono::milliseconds(0);
  // Rounding up keeps a remainder of 0.2 ms at 1 ms. A result of 0 would tell the caller there is
  // no deadline at all, which is also why a passed deadline yields 1.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(
      Clock::time_point(Clock::duration(at)) - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(1);
}

Result<Response> Client::Do(Request req) {
  if (!transport_) {
    // The transport normally closes the request body. On the ways out before RoundTrip is reached,
    // that duty falls to this method.
    if (req.body) (void)req.body->Close();
    return Error::Msg(req.method + " \"" + req.url +
                      "\": no transport to send it with");
  }
  const RoundTripperPtr& transport = transport_;
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds limit = timeout_;
  if (run_) {
    // A flag the request brought along wins; the run's flag only fills the gap.
    if (!req.cancel) req.cancel = run_->cancel();
    const std::chrono::milliseconds run_left = run_->Left();
    // The tighter of the two limits applies, with 0 meaning none on either side: a client timeout
    // of 30 s and 5 s left in the run give 5 s.
    if (run_left.count() > 0 && (limit.count() == 0 || run_left < limit)) {
      limit = run_left;
    }
  }
  // With no limit the deadline below equals the current time, so it may only be consulted when
  // this is true.
  const bool has_deadline = limit.count() > 0;
  const Clock::time_point deadline = Clock::now() + limit;

  // Parsed before sending, both to fail early and because each later hop is compared with this
  // first URL.
  auto first = ParseUrl(req.url);
  if (!first.ok()) {
    if (req.body) (void)req.body->Close();
    return Error::Msg(req.method + " \"" + req.url + "\": " + first.err.Text());
  }
  // Headers and body of the first request, for the hops after it.
  const Header original_header = req.header;
  const std::string original_method = req.method;
  std::shared_ptr<const std::string> rewindable;
  // Sharing the bytes keeps them alive after the request is moved away, without a copy. Any other
  // kind of body leaves this null and cannot be re-sent.
  if (auto* bytes = dynamic_cast<BytesBody*>(req.body.get())) {
    rewindable = bytes->shared_bytes();
  }
  // Whether the request of the next hop has a body: a redirect that turns
  // it into a GET ends the body for every later hop too.
  bool had_body = req.body != nullptr && req.content_length != 0;
  const std::string unix_socket = req.unix_socket;
  const CancelFlag cancel = req.cancel;
  const std::chrono::milliseconds request_timeout = req.timeout;
  const bool body_carries_credential = req.body_carries_credential;

  int redirects = 0;
  for (;;) {
    if (has_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - Clock::now());
      // Zero would switch the request's time limit off, so a deadline that has passed becomes 1 ms
      // and the transport times out instead.
      if (left.count() <= 0) left = std::chrono::milliseconds(1);
      if (req.timeout.count() == 0 || left < req.timeout) req.timeout = left;
    }
    // Copied now because the move below empties req, while resolving the redirect and wording
    // errors still need both.
    std::string method = req.method;
    std::string url = req.url;
    auto sent = transport->RoundTrip(std::move(req));
    if (!sent.ok()) return sent.err;
    Response resp = std::move(sent.value);

    std::string location = resp.header.Get("Location");
    if (max_redirects_ <= 0 || !IsRedirect(resp.status_code) ||
        location.empty()) {
      return resp;
    }
    const int code = resp.status_code;
    const bool keep_body = code == 307 || code == 308;
    // The body was consumed by the first send and cannot be replayed, so the caller gets the
    // redirect reply itself, its body still open.
    if (keep_body && had_body && !rewindable) return resp;

    auto next_url = ResolveReference(url, location);
    Result<Url> next;
    if (next_url.ok()) next = ParseUrl(next_url.value);
    if (!next_url.ok() || !next.ok()) {
      Discard(*resp.body);
      Error why = next_url.ok() ? next.err : next_url.err;
      return Error::Msg(method + " \"" + url +
                        "\": failed to follow the redirect to \"" + location +
                        "\": " + why.Text());
    }
    if (keep_body && had_body && body_carries_credential &&
        !SameOrigin(first.value, next.value)) {
      Discard(*resp.body);
      return Error::Msg(method + " \"" + url +
                        "\": refused to re-send a credential to \"" +
                        next_url.value + "\"");
    }
    ++redirects;
    // The count includes the reply in hand: with a limit of 10, the tenth redirect reply fails,
    // after ten requests were sent.
    if (redirects >= max_redirects_) {
      Discard(*resp.body);
      return Error::Msg(original_method + " \"" + next_url.value +
                        "\": stopped after " + std::to_string(redirects) +
                        " redirects");
    }
    Discard(*resp.body);

    // Starting from a fresh Request resets what must not leak from the previous hop, such as
    // foreign_redirect and content_length. The request's own timeout is restored in full, then cut
    // again to the shared deadline at the top of the loop.
    req = Request();
    req.url = next_url.value;
    req.header = original_header;
    req.unix_socket = unix_socket;
    req.cancel = cancel;
    req.timeout = request_timeout;
    req.body_carries_credential = body_carries_credential;
    if (keep_body) {
      req.method = method;
      if (had_body) {
        // The new BytesBody starts at position 0 over the same shared bytes, so the full body is
        // sent again.
        req.body = std::make_unique<BytesBody>(rewindable);
        req.content_length = static_cast<int64_t>(rewindable->size());
      }
    } else {
      // A POST answered with 302 continues as a GET. The fields describing its body go too, as
      // they would announce content that is not sent.
      req.method = method == "HEAD" ? "HEAD" : "GET";
      had_body = false;
      req.header.Del("Content-Type");
      req.header.Del("Content-Length");
    }
    // Compared with the first URL, not the previous hop: after a.example redirects to b.example, a
    // further hop within b.example still loses these fields.
    if (!SameOrigin(first.value, next.value)) {
      req.foreign_redirect = true;
      for (const char* name :
           {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
        req.header.Del(name);
      }
    }
  }
}

}  // namespace vorn::http
