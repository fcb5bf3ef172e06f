// What the two versions of the RPC client share: building and sending a
// request, the reply rule and the error record's common fields. Only the
// rpc module includes this header.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/http.h"
#include "http/url.h"
#include "rpc/rpc.h"

namespace vorn::rpc::internal {

/// A request with `method` and `url`, or the error that nothing is sent for:
/// a method that is not an HTTP token, or a URL that does not parse. An
/// empty method means "GET".
vorn::Result<http::Request> NewRequest(std::string_view method,
                                       std::string url);

/// `url` with the encoded form appended after "?", or after "&" when `url`
/// already holds a "?". The separator is appended also for an empty form.
std::string WithQuery(std::string url, const http::Form& form);

/// The sending steps of one client version: `client` may be null (every
/// request then fails), `user_agent` is read on every request.
struct Sender {
  http::Client* client;
  const std::string& user_agent;

  vorn::Result<http::Response> Do(Logger* log, http::Request req) const;
  vorn::Result<http::Response> Plain(Logger* log, std::string_view method,
                                     std::string url) const;
  vorn::Result<http::Response> With(Logger* log, std::string_view method,
                                    std::string url, std::string content_type,
                                    http::BodyPtr body, int64_t length) const;
  /// The form as query (WithQuery), no body.
  vorn::Result<http::Response> QueryForm(Logger* log, std::string_view method,
                                         std::string url,
                                         const http::Form& form) const;
  /// The form as an "application/x-www-form-urlencoded" body.
  vorn::Result<http::Response> BodyForm(Logger* log, std::string_view method,
                                        std::string url,
                                        const http::Form& form) const;
  vorn::Result<http::Response> Json(Logger* log, std::string_view method,
                                    std::string url,
                                    const nlohmann::json& value) const;
};

/// Makes the error record of a non-success reply; may read the body but
/// does not close it.
using ResponseErrorFn = vorn::Error (*)(http::Response& resp);

/// The reply rule of both versions; consumes `resp` (drained and closed).
vorn::Error CallRet(const Ret& ret, http::Response resp,
                    ResponseErrorFn response_error);
/// CallRet on a sent reply, or the sending error as it is.
vorn::Error CallRet(const Ret& ret, vorn::Result<http::Response> sent,
                    ResponseErrorFn response_error);

/// The fields that do not depend on the body: Reqid, Details, Code.
ErrorInfo InfoOf(const http::Response& resp);
/// True when the error record reads the body: a status above 299, a length
/// that is not 0 and a "Content-Type" of application/json.
bool HasJsonErrorBody(const http::Response& resp);

/// Parses the first JSON value from `body`; what follows it stays unread or
/// is lost. A read error wins over the parser's error it causes; a value
/// that does not end within `limit` bytes fails with http::BodyTooLarge.
vorn::Result<nlohmann::json> DecodeFirst(http::Reader& body,
                                         size_t limit = http::kMaxReplyBody);

}  // namespace vorn::rpc::internal
