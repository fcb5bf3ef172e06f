#include "local/net/request_reader.h"

#include <algorithm>
#include <limits>

// Asio's headers, which Beast's include, use std::exchange without
// including <utility> (GCC 12, C++20), so it comes first; sorting would put
// it after them.
// clang-format off
#include <utility>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
// clang-format on

namespace vorn::local {
namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

std::string_view View(string_view s) { return {s.data(), s.size()}; }

bool IsAppChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

// Beast's parser, keeping what it reads: the head in a RequestHead, the
// body's pieces (of a length or of chunks alike) appended to `body`.
class RequestReader::Parser : public http::basic_parser<true> {
 public:
  explicit Parser(uint64_t body_limit) : body_limit_(body_limit) {
    // The limit is kept here, for a length and chunks alike, after the
    // head's checks had their say. (No limit at all, boost::none, refuses
    // every length in Boost 1.74: the largest there is instead.)
    this->body_limit(std::numeric_limits<uint64_t>::max());
    eager(false);
  }

  RequestHead head;
  std::string* body = nullptr;
  bool too_large = false;

 private:
  void on_request_impl(http::verb, string_view method, string_view target,
                       int version, error_code&) override {
    head.method = std::string(View(method));
    head.target = std::string(View(target));
    head.version = version;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(http::field, string_view name, string_view value,
                     error_code&) override {
    head.headers.push_back(
        Header{std::string(View(name)), std::string(View(value))});
  }
  void on_header_impl(error_code&) override {
    head.keep_alive = keep_alive();
    head.chunked = chunked();
    if (boost::optional<uint64_t> length = content_length()) {
      head.content_length = *length;
    }
    for (const Header& h : head.headers) {
      if (SameHeaderName(h.name, "Expect") &&
          SameHeaderName(h.value, "100-continue")) {
        head.expects_continue = true;
      }
    }
  }
  void on_body_init_impl(const boost::optional<uint64_t>&,
                         error_code&) override {}
  size_t on_body_impl(string_view piece, error_code& ec) override {
    return Take(piece, ec);
  }
  void on_chunk_header_impl(uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, string_view piece,
                            error_code& ec) override {
    return Take(piece, ec);
  }
  void on_finish_impl(error_code&) override {}

  size_t Take(string_view piece, error_code& ec) {
    body_bytes_ += piece.size();
    if (body_bytes_ > body_limit_) {
      too_large = true;
      ec = http::error::body_limit;
      return 0;
    }
    if (body != nullptr) body->append(piece.data(), piece.size());
    return piece.size();
  }

  const uint64_t body_limit_;
  uint64_t body_bytes_ = 0;
};

RequestReader::RequestReader(size_t head_limit, uint64_t body_limit)
    : parser_(std::make_unique<Parser>(body_limit)), head_limit_(head_limit) {
  // The head's limit is kept here: the parser counts the bytes it was
  // shown, and a head shown again as more of it came would count twice.
  parser_->header_limit(std::numeric_limits<uint32_t>::max());
}

RequestReader::~RequestReader() = default;

size_t RequestReader::Feed(std::string_view data, std::string* body) {
  if (!data.empty()) started_ = true;
  Parser& p = *parser_;
  p.body = body;
  // Bytes the parser could not take yet (a head, or a chunk's size line,
  // still incomplete) are presented again with the next ones.
  const bool held = !pending_.empty();
  if (held) pending_.append(data.data(), data.size());
  const std::string_view in = held ? std::string_view(pending_) : data;
  size_t used = 0;
  if (!p.is_header_done()) {
    // The parser sees a head only once it is whole, so that what it finds
    // wrong never depends on how the bytes came; a head that has not ended
    // within the limit is too large, whatever else is wrong with it.
    const size_t crlf = in.find("\r\n\r\n");
    const size_t lf = in.find("\n\n");
    const size_t end =
        std::min(crlf == std::string_view::npos ? crlf : crlf + 4,
                 lf == std::string_view::npos ? lf : lf + 2);
    if (end == std::string_view::npos ? in.size() > head_limit_
                                      : end > head_limit_) {
      fault_ = ReadFault::kHeadTooLarge;
      pending_.clear();
      return 0;
    }
    if (end == std::string_view::npos) {
      if (!held) pending_.assign(data.data(), data.size());
      return data.size();
    }
  }
  while (used < in.size() && !p.is_done() && fault_ == ReadFault::kNone) {
    if (p.is_header_done() && body == nullptr) break;
    error_code ec;
    const size_t n = p.put(
        boost::asio::const_buffer(in.data() + used, in.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) break;
    if (ec) {
      fault_ = p.too_large                       ? ReadFault::kBodyTooLarge
               : ec == http::error::header_limit ? ReadFault::kHeadTooLarge
                                                 : ReadFault::kBadRequest;
      break;
    }
    if (n == 0) break;
  }
  // Bytes held from before were the start of what the parser just took
  // whole, so what it took of this call is the rest.
  const size_t from_before = held ? pending_.size() - data.size() : 0;
  const size_t taken = used > from_before ? used - from_before : 0;
  if (p.is_done() || fault_ != ReadFault::kNone ||
      (p.is_header_done() && body == nullptr)) {
    // The rest is the body's, for a call that takes it, or the next
    // request's.
    pending_.clear();
    return taken;
  }
  if (held) {
    pending_.erase(0, used);
  } else {
    pending_.assign(in.data() + used, in.size() - used);
  }
  return data.size();
}

bool RequestReader::head_done() const { return parser_->is_header_done(); }
bool RequestReader::done() const { return parser_->is_done(); }
ReadFault RequestReader::fault() const { return fault_; }
bool RequestReader::started() const { return started_; }
const RequestHead& RequestReader::head() const { return parser_->head; }

bool LoopbackHost(std::string_view host, bool app_hosts) {
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    port = host.substr(close + 1);
  } else if (const size_t colon = host.find(':');
             colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  if (!port.empty()) {
    if (port[0] != ':' || port.size() > 6) return false;
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  if (SameHeaderName(name, "127.0.0.1") || SameHeaderName(name, "localhost") ||
      name == "[::1]") {
    return true;
  }
  constexpr std::string_view kSuffix = ".localhost";
  if (!app_hosts || name.size() <= kSuffix.size() ||
      !SameHeaderName(name.substr(name.size() - kSuffix.size()), kSuffix)) {
    return false;
  }
  const std::string_view app = name.substr(0, name.size() - kSuffix.size());
  return app.size() <= 64 && std::all_of(app.begin(), app.end(), IsAppChar);
}

Request MakeRequest(RequestHead head, std::string body) {
  Request req;
  req.method = std::move(head.method);
  req.target = std::move(head.target);
  std::string_view target = req.target;
  target = target.substr(0, target.find('#'));
  const size_t q = target.find('?');
  req.path = DecodeUrl(target.substr(0, q), false);
  if (q != std::string_view::npos) req.raw_query = target.substr(q + 1);
  req.headers = std::move(head.headers);
  req.params = ParseParams(req.raw_query);
  AddBody(req, std::move(body));
  return req;
}

void AddBody(Request& req, std::string body) {
  // Exactly the bodies whose signature covers them (SignedData of the
  // hub's credential check): a Content-Type that starts so, as written.
  if (req.get_header_value("Content-Type")
          .rfind("application/x-www-form-urlencoded", 0) == 0) {
    std::vector<std::pair<std::string, std::string>> form = ParseParams(body);
    req.params.insert(req.params.end(), std::make_move_iterator(form.begin()),
                      std::make_move_iterator(form.end()));
  }
  req.body = std::move(body);
}

ReadAll ReadRequests(std::string_view bytes, size_t head_limit,
                     uint64_t body_limit) {
  ReadAll all;
  std::string carried;
  while (!bytes.empty() || !carried.empty()) {
    RequestReader reader(head_limit, body_limit);
    std::string body;
    std::string input = std::move(carried);
    input.append(bytes.data(), bytes.size());
    bytes = {};
    std::string_view in = input;
    size_t used = reader.Feed(in, nullptr);
    if (reader.head_done() && reader.fault() == ReadFault::kNone) {
      used += reader.Feed(in.substr(used), &body);
    }
    if (reader.fault() != ReadFault::kNone) {
      all.fault = reader.fault();
      return all;
    }
    if (!reader.done()) {
      // The bytes ran out inside a request.
      all.fault = ReadFault::kBadRequest;
      return all;
    }
    carried = std::string(in.substr(used));
    all.requests.push_back(MakeRequest(reader.head(), std::move(body)));
  }
  return all;
}

}  // namespace vorn::local
