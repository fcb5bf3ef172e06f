// The older RPC client, kept for the source upload. It shares the error
// record, the sending steps and the reply rule of rpc::Client; its request
// forms are fixed by method, its error record never takes the raw body as the
// message, and it has its own user-agent text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"
#include "http/http.h"
#include "http/url.h"
#include "rpc/rpc.h"

namespace vorn::rpc::v1 {

using Logger = rpc::Logger;
using ErrorInfo = rpc::ErrorInfo;
using Ret = rpc::Ret;

/// This version's process-wide user-agent text, with the same default as
/// rpc::UserAgent(). Replace it, if at all, at start-up before the first
/// request; afterwards only read.
std::string& UserAgent();

/// A small value over a shared http::Client; copies share it and none of them
/// owns or changes it. The same closing rules as rpc::Client: Get to
/// PostWithJson hand the reply back with its body open for the caller to
/// close; the calls drain and close it.
class Client {
 public:
  /// A client over no HTTP client: every request fails without sending.
  Client() = default;
  explicit Client(std::shared_ptr<http::Client> http_client)
      : http_client_(std::move(http_client)) {}

  const std::shared_ptr<http::Client>& http_client() const {
    return http_client_;
  }

  /// Sends a prepared request; see rpc::Client::Do.
  vorn::Result<http::Response> Do(Logger* log, http::Request req) const;

  vorn::Result<http::Response> Get(Logger* log, std::string url) const;
  vorn::Result<http::Response> Head(Logger* log, std::string url) const;
  vorn::Result<http::Response> Delete(Logger* log, std::string url) const;
  /// A POST without body.
  vorn::Result<http::Response> PostEx(Logger* log, std::string url) const;
  /// A POST of `body` (may be null) with `content_type` and the declared
  /// `length` (-1: unknown).
  vorn::Result<http::Response> PostWith(Logger* log, std::string url,
                                        std::string content_type,
                                        http::BodyPtr body,
                                        int64_t length) const;
  /// Identical to PostWith.
  vorn::Result<http::Response> PostWith64(Logger* log, std::string url,
                                          std::string content_type,
                                          http::BodyPtr body,
                                          int64_t length) const;
  /// A POST with the form as "application/x-www-form-urlencoded" body.
  vorn::Result<http::Response> PostWithForm(Logger* log, std::string url,
                                            const http::Form& form) const;
  /// A POST with `value` as "application/json" body; a value that cannot be
  /// serialised is an error and nothing is sent.
  vorn::Result<http::Response> PostWithJson(Logger* log, std::string url,
                                            const nlohmann::json& value) const;

  /// A POST with "Content-Type" "application/x-www-form-urlencoded", no body.
  vorn::Error Call(Logger* log, const Ret& ret, std::string url) const;
  vorn::Error CallWith(Logger* log, const Ret& ret, std::string url,
                       std::string content_type, http::BodyPtr body,
                       int64_t length) const;
  vorn::Error CallWith64(Logger* log, const Ret& ret, std::string url,
                         std::string content_type, http::BodyPtr body,
                         int64_t length) const;
  vorn::Error CallWithForm(Logger* log, const Ret& ret, std::string url,
                           const http::Form& form) const;
  vorn::Error CallWithJson(Logger* log, const Ret& ret, std::string url,
                           const nlohmann::json& value) const;
  vorn::Error GetCall(Logger* log, const Ret& ret, std::string url) const;
  /// A GET with the form appended as query after "?" (or "&" when the URL
  /// already holds a "?").
  vorn::Error GetCallWithForm(Logger* log, const Ret& ret, std::string url,
                              const http::Form& form) const;
  vorn::Error DeleteCall(Logger* log, const Ret& ret, std::string url) const;

 private:
  std::shared_ptr<http::Client> http_client_;
};

/// The reply rule of rpc::CallRet, with this version's ResponseError.
vorn::Error CallRet(Logger* log, const Ret& ret, http::Response resp);

/// The ErrorInfo of `resp`. Under the same conditions as rpc::ResponseError
/// the body's JSON is read, and Err is its "error" member when that is a
/// string, whole (the entry point cuts what it shows); otherwise Err stays
/// empty, so that the reason phrase shows. Reads the body but does not close
/// it.
vorn::Error ResponseError(http::Response& resp);

}  // namespace vorn::rpc::v1
