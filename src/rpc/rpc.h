// The JSON and form RPC client through which every hub request goes.
//
// A Client stamps each request with the caller's request id ("X-Reqid") and
// a default "User-Agent", sends it through a shared http::Client, and turns
// the reply into a decoded JSON value or an ErrorInfo.
//
// Operations whose names begin with Do hand the reply back with its body
// unread and open: the caller must close it. Operations whose names begin
// with Call always read the rest of the body and close it, on every way out.
//
// Every operation takes the caller's request logger first; it may be null,
// and then no "X-Reqid" is sent and reply "X-Log" entries go nowhere. The
// logger is borrowed for the length of the call only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/http.h"
#include "http/url.h"
#include "log/xlog.h"

namespace vorn::rpc {

/// The request logger the client meets: ReqId() is sent as "X-Reqid", and
/// the reply's "X-Log" entries are handed to Xput().
using Logger = log::xlog::Logger;

/// The process-wide user-agent text sent when a request carries none. Set it,
/// if at all, at start-up before the first request; afterwards only read.
std::string& UserAgent();

/// The error record of a reply that is not a success. Its kind tells it from
/// transport and decoding errors: `err.As<rpc::ErrorInfo>()`.
class ErrorInfo : public vorn::ErrorDetail {
 public:
  /// The server's message; empty when the reply had none.
  std::string Err;
  /// The first "X-Reqid" of the reply; empty when absent.
  std::string Reqid;
  /// All "X-Log" values of the reply in header order; nullopt when none.
  std::optional<std::vector<std::string>> Details;
  /// The reply's HTTP status.
  int64_t Code = 0;

  /// Err when not empty, else the standard reason phrase of Code, else (a
  /// code without one) "status <Code> with no error text".
  std::string Error() const;
  std::string Text() const override { return Error(); }
  /// The record as one JSON object, keys "error", "reqid", "details"
  /// (null when absent), "code", in this order.
  std::string ErrorDetail() const;
  int64_t HttpCode() const { return Code; }
};

/// Where a Call puts a JSON reply. A reply body longer than
/// http::kMaxReplyBody fails to decode with http::BodyTooLarge's error. Empty
/// (default or nullptr): the reply body is not decoded and only the status
/// decides. Otherwise exactly one JSON value is parsed from the body (data
/// after it is discarded) and either stored in a caller's nlohmann::json, or
/// handed to a caller's function that maps it into the caller's own record and
/// returns an error when it does not fit; that error is then the Call's error.
/// Exceptions thrown by the function are turned into errors.
class Ret {
 public:
  using Decode = std::function<vorn::Error(const nlohmann::json&)>;

  Ret() = default;
  Ret(nlohmann::json* out) : out_(out) {}  // NOLINT: implicit by design
  template <class F,
            std::enable_if_t<
                std::is_invocable_r_v<vorn::Error, F&, const nlohmann::json&>,
                int> = 0>
  Ret(F decode) : decode_(std::move(decode)) {}  // NOLINT: implicit by design

  /// A target for a reply whose body is a courtesy, not the answer: the
  /// first JSON value of the body lands in `out`, and a body that cannot be
  /// read or is not JSON leaves `out` null instead of failing the call.
  static Ret IfJson(nlohmann::json* out) {
    Ret ret(out);
    ret.lenient_ = true;
    return ret;
  }

  explicit operator bool() const { return out_ != nullptr || decode_; }

  /// Parses one JSON value from `body` and delivers it. The error is the
  /// read error, the parser's error (an empty body gives its end-of-input
  /// error) or the decoding function's error; never for an IfJson target.
  vorn::Error From(http::Reader& body) const;

 private:
  nlohmann::json* out_ = nullptr;
  Decode decode_;
  bool lenient_ = false;
};

/// A small value over a shared http::Client; copies share it and none of them
/// owns or changes it (transport, redirects, time limit stay as configured).
class Client {
 public:
  /// A client over no HTTP client: every request fails without sending.
  Client() = default;
  explicit Client(std::shared_ptr<http::Client> http_client)
      : http_client_(std::move(http_client)) {}

  const std::shared_ptr<http::Client>& http_client() const {
    return http_client_;
  }

  /// No body, no "Content-Type".
  vorn::Result<http::Response> DoRequest(Logger* log, std::string_view method,
                                         std::string url) const;
  /// Sends `body` (may be null) with "Content-Type" `content_type` and the
  /// declared length `length` (-1: unknown, sent chunked).
  vorn::Result<http::Response> DoRequestWith(
      Logger* log, std::string_view method, std::string url,
      std::string content_type, http::BodyPtr body, int64_t length) const;
  /// Identical to DoRequestWith.
  vorn::Result<http::Response> DoRequestWith64(
      Logger* log, std::string_view method, std::string url,
      std::string content_type, http::BodyPtr body, int64_t length) const;
  /// For exactly "GET", "HEAD" and "DELETE" (case-sensitive) the encoded form
  /// is appended to the URL after "?" (or "&" when the URL holds a "?"), also
  /// when it is empty; any other method sends it as an
  /// "application/x-www-form-urlencoded" body.
  vorn::Result<http::Response> DoRequestWithForm(Logger* log,
                                                 std::string_view method,
                                                 std::string url,
                                                 const http::Form& form) const;
  /// Sends `value` as an "application/json" body. A value that cannot be
  /// serialised is an error and nothing is sent.
  vorn::Result<http::Response> DoRequestWithJson(
      Logger* log, std::string_view method, std::string url,
      const nlohmann::json& value) const;
  /// Sends a prepared request after setting "X-Reqid" (from `log`, replacing
  /// any earlier value) and "User-Agent" (only when missing or empty). A
  /// transport failure is returned unchanged; any reply, of any status, is a
  /// reply.
  vorn::Result<http::Response> Do(Logger* log, http::Request req) const;

  vorn::Error CallWithForm(Logger* log, const Ret& ret, std::string_view method,
                           std::string url, const http::Form& form) const;
  vorn::Error CallWithJson(Logger* log, const Ret& ret, std::string_view method,
                           std::string url, const nlohmann::json& value) const;
  vorn::Error CallWith(Logger* log, const Ret& ret, std::string_view method,
                       std::string url, std::string content_type,
                       http::BodyPtr body, int64_t length) const;
  vorn::Error CallWith64(Logger* log, const Ret& ret, std::string_view method,
                         std::string url, std::string content_type,
                         http::BodyPtr body, int64_t length) const;
  /// "Content-Type" "application/x-www-form-urlencoded", no body, length 0.
  vorn::Error Call(Logger* log, const Ret& ret, std::string_view method,
                   std::string url) const;

 private:
  std::shared_ptr<http::Client> http_client_;
};

/// Turns a reply into the result of a Call and consumes it: on a 2xx reply
/// with a non-zero length (-1 counts as non-zero) and a `ret`, one JSON value
/// is decoded into `ret`, and a decoding error is returned as it is; then
/// 200 and 204 succeed and every other status is ResponseError's record. The
/// rest of the body, when short, is read and discarded; the body is closed
/// on every way out. `log` is not used.
vorn::Error CallRet(Logger* log, const Ret& ret, http::Response resp);

/// The ErrorInfo of `resp`. For a status above 299 with a non-zero length and
/// "Content-Type" application/json (parameters ignored) the body is read and
/// Err set to its "error" string, or else to the whole body text, whole (the
/// entry point cuts what it shows, vorn::ShownText). A body larger than
/// http::kMaxReplyBody is not read further and Err is the limit's error
/// text. Reads the body but does not close it.
vorn::Error ResponseError(http::Response& resp);

}  // namespace vorn::rpc
