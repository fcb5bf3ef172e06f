/*
 * Sends HTTP requests for Client and turns the replies into decoded values or errors. Client's
 * request methods build a short-lived Sender, whose helpers shape the method, URL and body and end
 * in Sender::Do; there the logger's id goes out and the reply's "X-Log" entries come back. The
 * Call variants pass the outcome to CallRet, which decodes a 2xx body through Ret::From, asks
 * ResponseError for an ErrorInfo where the status calls for one, and then drains and closes the
 * body. The DoRequest variants return the response with its body still open, so closing it is up
 * to the caller.
 */
#include "rpc/rpc.h"

#include <array>
#include <exception>
#include <istream>
#include <streambuf>

#include "json/parse.h"
#include "rpc/rpc_internal.h"

namespace vorn::rpc {
namespace {

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

// Accepts letters, digits and the punctuation that HTTP allows in a token. NewRequest applies it
// to each byte of the method, so "GET /x" fails at the blank.
bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// The result is a view into s, not a copy, and is empty when s holds nothing but white space.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

// Lets the JSON parser pull from a body stream without reading the whole
// body first, so that only the first value is consumed.
class ReaderBuf : public std::streambuf {
 public:
  // The reader is held by reference and has to outlive this buffer.
  explicit ReaderBuf(http::Reader& reader) : reader_(reader) {}
  const vorn::Error& error() const { return err_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (done_) return traits_type::eof();
    vorn::Result<size_t> n = reader_.Read(buf_.data(), buf_.size());
    // A failure and a zero-byte read both end the stream for good: done_ keeps later calls from
    // reading the body again, and err_ keeps the reason for DecodeFirst.
    if (!n.ok() || n.value == 0) {
      err_ = n.err;
      done_ = true;
      return traits_type::eof();
    }
    setg(buf_.data(), buf_.data(), buf_.data() + n.value);
    return traits_type::to_int_type(*gptr());
  }

 private:
  http::Reader& reader_;
  // One Read can fetch up to this many bytes, so the reader may already be past the first value
  // when the parser stops.
  std::array<char, 4096> buf_;
  vorn::Error err_;
  bool done_ = false;
};

// Reading and discarding a short rest lets the transport reuse the
// connection; a long one is not worth its transfer time (a peer may send
// without end), so the body is closed early and costs the connection.
// Failures here change nothing for the caller, whose result is settled.
void DrainAndClose(http::Response& resp) {
  if (!resp.body) return;
  // The bound is 1048576 bytes, or 1 MiB.
  constexpr size_t kMaxDrained = 1 << 20;
  http::LimitedReader rest(*resp.body, kMaxDrained);
  (void)http::Drain(rest);
  (void)resp.body->Close();
}

}  // namespace

// Callers can assign through the returned reference. SenderOf reads the value anew for each
// request, so a change applies from the next one on.
std::string& UserAgent() {
  static std::string agent = "vorn-rpc/2 (linux; vornadm)";
  return agent;
}

// Picks the text by priority: Err, then the standard phrase for Code, then a sentence with the
// number. With an empty Err, a Code of 1000 gives "status 1000 with no error text".
std::string ErrorInfo::Error() const {
  if (!Err.empty()) return Err;
  std::string phrase;
  // Checking the range first guarantees that the cast to int cannot change the value.
  if (Code >= 0 && Code <= 999)
    phrase = http::StatusText(static_cast<int>(Code));
  // An empty text would leave the user with a prefix and nothing after it.
  if (phrase.empty()) {
    return "status " + std::to_string(Code) + " with no error text";
  }
  return phrase;
}

std::string ErrorInfo::ErrorDetail() const {
  // This JSON type keeps insertion order, so the fields are printed in the order assigned below;
  // the plain type would sort them by key.
  nlohmann::ordered_json j;
  j["error"] = Err;
  j["reqid"] = Reqid;
  j["details"] = Details ? nlohmann::ordered_json(*Details) : nullptr;
  j["code"] = Code;
  // Err may hold a non-JSON body's raw bytes; invalid UTF-8 is replaced
  // rather than failing the whole record.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Decodes the first JSON value of body. With out_ set the value is stored there as it is,
// otherwise decode_ converts it. Lenient mode writes through out_, so a lenient Ret needs one.
vorn::Error Ret::From(http::Reader& body) const {
  vorn::Result<nlohmann::json> v = internal::DecodeFirst(body);
  if (!v.ok() && lenient_) {
    // The status has already answered; a courtesy body that cannot be
    // read or parsed takes nothing from that.
    *out_ = nullptr;
    return vorn::Error();
  }
  if (!v.ok()) return v.err;
  if (out_ != nullptr) {
    *out_ = std::move(v.value);
    return vorn::Error();
  }
  // A conversion that throws, for example on a type mismatch, is turned into a returned error
  // here, because callers look only at the return value.
  try {
    return decode_(v.value);
  } catch (const std::exception& e) {
    return vorn::Error::Msg(e.what());
  }
}

namespace internal {

vorn::Result<http::Request> NewRequest(std::string_view method,
                                       std::string url) {
  // Replaced before the check, whose loop would let an empty method pass.
  if (method.empty()) method = "GET";
  for (char c : method) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) {
      return vorn::Error::Msg("invalid method \"" + std::string(method) + "\"");
    }
  }
  // The parse only validates: the request keeps the URL text as given, not the parsed form.
  vorn::Result<http::Url> parsed = http::ParseUrl(url);
  if (!parsed.ok()) return parsed.err;
  http::Request req;
  req.method = std::string(method);
  req.url = std::move(url);
  return req;
}

// Extends a query that is already there: "/p" gets "?" before the encoded form, "/p?a=1" gets "&".
std::string WithQuery(std::string url, const http::Form& form) {
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += http::EncodeForm(form);
  return url;
}

// Plain, With and the helpers built on them all end here. A null log is allowed and skips both the
// outgoing id and the collection of entries.
vorn::Result<http::Response> Sender::Do(Logger* log, http::Request req) const {
  // Request tracing is inert in this tool: the only recorder is the dummy
  // one, which sends no "X-Trace" and records nothing, so its hooks are
  // left out of this path.
  if (client == nullptr) return vorn::Error::Msg("rpc: no HTTP client");
  if (log != nullptr) req.header.Set("X-Reqid", log->ReqId());
  // A User-Agent set by the caller is kept; the default fills in only when the header is missing
  // or empty.
  if (req.header.Get("User-Agent").empty()) {
    req.header.Set("User-Agent", user_agent);
  }
  vorn::Result<http::Response> sent = client->Do(std::move(req));
  if (sent.ok() && log != nullptr) {
    // Entries are taken whatever the status, so error replies leave their trace too.
    std::vector<std::string> entries = sent.value.header.Values("X-Log");
    if (!entries.empty()) log->Xput(entries);
  }
  return sent;
}

vorn::Result<http::Response> Sender::Plain(Logger* log, std::string_view method,
                                           std::string url) const {
  vorn::Result<http::Request> req = NewRequest(method, std::move(url));
  if (!req.ok()) return req.err;
  return Do(log, std::move(req.value));
}

// The length is passed on as given and is not compared with the body, so the caller has to make
// the two agree.
vorn::Result<http::Response> Sender::With(Logger* log, std::string_view method,
                                          std::string url,
                                          std::string content_type,
                                          http::BodyPtr body,
                                          int64_t length) const {
  vorn::Result<http::Request> req = NewRequest(method, std::move(url));
  if (!req.ok()) return req.err;
  req.value.header.Set("Content-Type", std::move(content_type));
  req.value.body = std::move(body);
  req.value.content_length = length;
  return Do(log, std::move(req.value));
}

vorn::Result<http::Response> Sender::QueryForm(Logger* log,
                                               std::string_view method,
                                               std::string url,
                                               const http::Form& form) const {
  return Plain(log, method, WithQuery(std::move(url), form));
}

vorn::Result<http::Response> Sender::BodyForm(Logger* log,
                                              std::string_view method,
                                              std::string url,
                                              const http::Form& form) const {
  std::string encoded = http::EncodeForm(form);
  // Measured before the text is moved. Calling size() among the arguments of With could see an
  // emptied string, as C++ does not fix their order of evaluation.
  auto length = static_cast<int64_t>(encoded.size());
  return With(log, method, std::move(url), std::string(kFormType),
              std::make_unique<http::BytesBody>(std::move(encoded)), length);
}

vorn::Result<http::Response> Sender::Json(Logger* log, std::string_view method,
                                          std::string url,
                                          const nlohmann::json& value) const {
  std::string text;
  // Serialising throws on strings that are not valid UTF-8; this becomes a returned error before
  // anything is sent.
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    return vorn::Error::Msg(e.what());
  }
  auto length = static_cast<int64_t>(text.size());
  return With(log, method, std::move(url), "application/json",
              std::make_unique<http::BytesBody>(std::move(text)), length);
}

// Among 2xx replies only 200 and 204 can count as success: a 201 first has its body decoded into
// ret and then still returns what response_error makes of it. A decoding error takes precedence
// over that. Any status outside 2xx goes straight to response_error, and ret is left untouched.
vorn::Error CallRet(const Ret& ret, http::Response resp,
                    ResponseErrorFn response_error) {
  vorn::Error err;
  if (resp.status_code / 100 == 2) {
    if (ret && resp.content_length != 0 && resp.body) {
      err = ret.From(*resp.body);
    }
    if (!err && resp.status_code != 200 && resp.status_code != 204) {
      err = response_error(resp);
    }
  } else {
    err = response_error(resp);
  }
  // Comes last because From and response_error may still read the body.
  DrainAndClose(resp);
  return err;
}

vorn::Error CallRet(const Ret& ret, vorn::Result<http::Response> sent,
                    ResponseErrorFn response_error) {
  // A failed send leaves no response to drain, and its error is returned as it is, without an
  // ErrorInfo.
  if (!sent.ok()) return sent.err;
  return CallRet(ret, std::move(sent.value), response_error);
}

// Collects what the status and headers tell without touching the body; Err is left for
// ResponseError to fill.
ErrorInfo InfoOf(const http::Response& resp) {
  ErrorInfo info;
  std::vector<std::string> logs = resp.header.Values("X-Log");
  // Details stays unset when there are no entries, so ErrorDetail prints null and not an empty
  // list.
  if (!logs.empty()) info.Details = std::move(logs);
  info.Reqid = resp.header.Get("X-Reqid");
  info.Code = resp.status_code;
  return info;
}

bool HasJsonErrorBody(const http::Response& resp) {
  // Only a length of exactly 0 rules a body out; any other value leaves the decision to the
  // content type.
  if (resp.status_code <= 299 || resp.content_length == 0 || !resp.body) {
    return false;
  }
  std::string type = resp.header.Get("Content-Type");
  // The view points into type, which must therefore stay a named variable. Parameters are cut off:
  // "application/json; charset=utf-8" leaves "application/json", and without a semicolon the whole
  // text is kept.
  std::string_view media = std::string_view(type).substr(0, type.find(';'));
  return TrimSpace(media) == "application/json";
}

// Chains the limit, the buffer and a stream, so the parser pulls bytes on demand and at most limit
// of them.
vorn::Result<nlohmann::json> DecodeFirst(http::Reader& body, size_t limit) {
  http::LimitedReader limited(body, limit);
  ReaderBuf buf(limited);
  std::istream in(&buf);
  vorn::Result<nlohmann::json> value = vorn::json::ParseFirst(in);
  // When reading failed, the parser merely saw the text end early, so the read error is the one
  // worth reporting.
  if (!value.ok() && buf.error()) return buf.error();
  return value;
}

}  // namespace internal

namespace {

// The sender borrows the raw pointer and must not outlive client; the methods below use it within
// one call. A null client passes through here and is reported by Sender::Do.
internal::Sender SenderOf(const std::shared_ptr<http::Client>& client) {
  return internal::Sender{client.get(), UserAgent()};
}

}  // namespace

vorn::Result<http::Response> Client::DoRequest(Logger* log,
                                               std::string_view method,
                                               std::string url) const {
  return SenderOf(http_client_).Plain(log, method, std::move(url));
}

vorn::Result<http::Response> Client::DoRequestWith(
    Logger* log, std::string_view method, std::string url,
    std::string content_type, http::BodyPtr body, int64_t length) const {
  return SenderOf(http_client_)
      .With(log, method, std::move(url), std::move(content_type),
            std::move(body), length);
}

vorn::Result<http::Response> Client::DoRequestWith64(
    Logger* log, std::string_view method, std::string url,
    std::string content_type, http::BodyPtr body, int64_t length) const {
  return DoRequestWith(log, method, std::move(url), std::move(content_type),
                       std::move(body), length);
}

// GET, HEAD and DELETE carry the form in the query string, where it joins any query already in
// url; other methods send it as the body.
vorn::Result<http::Response> Client::DoRequestWithForm(
    Logger* log, std::string_view method, std::string url,
    const http::Form& form) const {
  internal::Sender sender = SenderOf(http_client_);
  if (method == "GET" || method == "HEAD" || method == "DELETE") {
    return sender.QueryForm(log, method, std::move(url), form);
  }
  return sender.BodyForm(log, method, std::move(url), form);
}

vorn::Result<http::Response> Client::DoRequestWithJson(
    Logger* log, std::string_view method, std::string url,
    const nlohmann::json& value) const {
  return SenderOf(http_client_).Json(log, method, std::move(url), value);
}

vorn::Result<http::Response> Client::Do(Logger* log, http::Request req) const {
  return SenderOf(http_client_).Do(log, std::move(req));
}

// The outcome goes to the CallRet overload that checks it first, so an invalid method, a bad URL
// or a failed send returns before ret is touched.
vorn::Error Client::CallWithForm(Logger* log, const Ret& ret,
                                 std::string_view method, std::string url,
                                 const http::Form& form) const {
  return internal::CallRet(
      ret, DoRequestWithForm(log, method, std::move(url), form), ResponseError);
}

vorn::Error Client::CallWithJson(Logger* log, const Ret& ret,
                                 std::string_view method, std::string url,
                                 const nlohmann::json& value) const {
  return internal::CallRet(
      ret, DoRequestWithJson(log, method, std::move(url), value),
      ResponseError);
}

// The response does not leave this call: CallRet takes it over and closes its body, on success and
// on error alike.
vorn::Error Client::CallWith(Logger* log, const Ret& ret,
                             std::string_view method, std::string url,
                             std::string content_type, http::BodyPtr body,
                             int64_t length) const {
  return internal::CallRet(
      ret,
      DoRequestWith(log, method, std::move(url), std::move(content_type),
                    std::move(body), length),
      ResponseError);
}

vorn::Error Client::CallWith64(Logger* log, const Ret& ret,
                               std::string_view method, std::string url,
                               std::string content_type, http::BodyPtr body,
                               int64_t length) const {
  return CallWith(log, ret, method, std::move(url), std::move(content_type),
                  std::move(body), length);
}

// Sends no body and a length of 0, but still names the form content type.
vorn::Error Client::Call(Logger* log, const Ret& ret, std::string_view method,
                         std::string url) const {
  return CallWith(log, ret, method, std::move(url), std::string(kFormType),
                  nullptr, 0);
}

// Serves a response obtained earlier, for example from DoRequest. It is taken by value and its
// body is closed before the return.
vorn::Error CallRet(Logger* /*log*/, const Ret& ret, http::Response resp) {
  return internal::CallRet(ret, std::move(resp), ResponseError);
}

// Reads the body only when HasJsonErrorBody accepts it. Otherwise Err stays empty, and
// ErrorInfo::Error falls back to the status phrase.
vorn::Error ResponseError(http::Response& resp) {
  ErrorInfo info = internal::InfoOf(resp);
  if (internal::HasJsonErrorBody(resp)) {
    vorn::Result<std::string> text = http::ReadAll(*resp.body);
    if (!text.ok()) {
      // The read failure takes the place of the server's text, while the status, id and entries
      // from InfoOf are kept.
      info.Err = text.err.Text();
    } else {
      vorn::Result<nlohmann::json> parsed = vorn::json::Parse(text.value);
      const nlohmann::json body =
          parsed.ok() ? std::move(parsed.value) : nlohmann::json();
      auto it = body.is_object() ? body.find("error") : body.end();
      // A body of {"error":"no such key"} yields just "no such key". Broken JSON, an array or
      // {"error":5} has no usable string, so the body's text is kept whole.
      if (body.is_object() && it != body.end() && it->is_string()) {
        info.Err = it->get<std::string>();
      } else {
        info.Err = std::move(text.value);
      }
    }
  }
  return vorn::Error::Make<ErrorInfo>(std::move(info));
}

}  // namespace vorn::rpc
