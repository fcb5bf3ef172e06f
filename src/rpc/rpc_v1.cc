/*
 * Implements a client whose calls are mostly POSTs, as thin layers over the shared sending code.
 * Each request builds a short-lived Sender from the HTTP client and the user-agent text. The plain
 * sending methods return the reply with its body open, while the Call methods pass the result on
 * to the shared reply rule, which returns a sending error as it is and otherwise consumes the
 * reply. ResponseError is handed to that rule as the maker of error records.
 */
#include "rpc/rpc_v1.h"

#include "rpc/rpc_internal.h"

namespace vorn::rpc::v1 {
namespace {

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

// The Sender owns nothing: it holds a raw pointer, null for a client without an HTTP client, and a
// reference to the agent text. Use it within one expression, as the methods below do, while
// http_client_ keeps the target alive.
internal::Sender SenderOf(const std::shared_ptr<http::Client>& client) {
  return internal::Sender{client.get(), UserAgent()};
}

}  // namespace

// The local static is built once, on first use, and lives until the process ends, so references to
// it stay valid. Nothing guards the string itself: assign to it only before requests run.
std::string& UserAgent() {
  static std::string agent = "vorn-rpc/2 (linux; vornadm)";
  return agent;
}

vorn::Result<http::Response> Client::Do(Logger* log, http::Request req) const {
  return SenderOf(http_client_).Do(log, std::move(req));
}

vorn::Result<http::Response> Client::Get(Logger* log, std::string url) const {
  return SenderOf(http_client_).Plain(log, "GET", std::move(url));
}

vorn::Result<http::Response> Client::Head(Logger* log, std::string url) const {
  return SenderOf(http_client_).Plain(log, "HEAD", std::move(url));
}

vorn::Result<http::Response> Client::Delete(Logger* log,
                                            std::string url) const {
  return SenderOf(http_client_).Plain(log, "DELETE", std::move(url));
}

// Sends no body and no "Content-Type"; Call is also a POST without a body but names the form type.
vorn::Result<http::Response> Client::PostEx(Logger* log,
                                            std::string url) const {
  return SenderOf(http_client_).Plain(log, "POST", std::move(url));
}

// The body is moved along and belongs to the request from here on. PostWith64 and both CallWith
// forms end up here.
vorn::Result<http::Response> Client::PostWith(Logger* log, std::string url,
                                              std::string content_type,
                                              http::BodyPtr body,
                                              int64_t length) const {
  return SenderOf(http_client_)
      .With(log, "POST", std::move(url), std::move(content_type),
            std::move(body), length);
}

vorn::Result<http::Response> Client::PostWith64(Logger* log, std::string url,
                                                std::string content_type,
                                                http::BodyPtr body,
                                                int64_t length) const {
  return PostWith(log, std::move(url), std::move(content_type), std::move(body),
                  length);
}

vorn::Result<http::Response> Client::PostWithForm(
    Logger* log, std::string url, const http::Form& form) const {
  return SenderOf(http_client_).BodyForm(log, "POST", std::move(url), form);
}

vorn::Result<http::Response> Client::PostWithJson(
    Logger* log, std::string url, const nlohmann::json& value) const {
  return SenderOf(http_client_).Json(log, "POST", std::move(url), value);
}

vorn::Error Client::Call(Logger* log, const Ret& ret, std::string url) const {
  // Length 0 says that the body is empty; -1 would mean unknown and be sent chunked.
  return CallWith(log, ret, std::move(url), std::string(kFormType), nullptr, 0);
}

vorn::Error Client::CallWith(Logger* log, const Ret& ret, std::string url,
                             std::string content_type, http::BodyPtr body,
                             int64_t length) const {
  // PostWith yields a result that may be an error, which selects the CallRet overload that passes
  // a sending error through and builds no record.
  return internal::CallRet(
      ret,
      PostWith(log, std::move(url), std::move(content_type), std::move(body),
               length),
      ResponseError);
}

vorn::Error Client::CallWith64(Logger* log, const Ret& ret, std::string url,
                               std::string content_type, http::BodyPtr body,
                               int64_t length) const {
  return CallWith(log, ret, std::move(url), std::move(content_type),
                  std::move(body), length);
}

vorn::Error Client::CallWithForm(Logger* log, const Ret& ret, std::string url,
                                 const http::Form& form) const {
  return internal::CallRet(ret, PostWithForm(log, std::move(url), form),
                           ResponseError);
}

vorn::Error Client::CallWithJson(Logger* log, const Ret& ret, std::string url,
                                 const nlohmann::json& value) const {
  return internal::CallRet(ret, PostWithJson(log, std::move(url), value),
                           ResponseError);
}

vorn::Error Client::GetCall(Logger* log, const Ret& ret,
                            std::string url) const {
  return internal::CallRet(ret, Get(log, std::move(url)), ResponseError);
}

vorn::Error Client::GetCallWithForm(Logger* log, const Ret& ret,
                                    std::string url,
                                    const http::Form& form) const {
  // The form goes into the URL: k=a on "/x" gives "/x?k=a", and an empty form still gives "/x?".
  return internal::CallRet(
      ret, SenderOf(http_client_).QueryForm(log, "GET", std::move(url), form),
      ResponseError);
}

vorn::Error Client::DeleteCall(Logger* log, const Ret& ret,
                               std::string url) const {
  return internal::CallRet(ret, Delete(log, std::move(url)), ResponseError);
}

// Takes the reply by value, so the caller gives it up; its body is drained and closed inside.
vorn::Error CallRet(Logger* /*log*/, const Ret& ret, http::Response resp) {
  return internal::CallRet(ret, std::move(resp), ResponseError);
}

// Status, request id and log lines are taken first, so they survive a body that cannot be read.
// With status 400, {"error":"busy"} shows "busy", while {"error":5} leaves Err empty and Error()
// falls back to "Bad Request". The body is read here but left for the caller to close.
vorn::Error ResponseError(http::Response& resp) {
  ErrorInfo info = internal::InfoOf(resp);
  if (internal::HasJsonErrorBody(resp)) {
    // Only a string "error" member counts; anything else (no such member,
    // another type, no JSON at all, a read error) leaves Err empty.
    vorn::Result<nlohmann::json> body = internal::DecodeFirst(*resp.body);
    if (body.ok() && body.value.is_object()) {
      auto it = body.value.find("error");
      // The type check has to come first, because get<std::string>() throws on a value that is not
      // a string.
      if (it != body.value.end() && it->is_string()) {
        info.Err = it->get<std::string>();
      }
    }
  }
  return vorn::Error::Make<ErrorInfo>(std::move(info));
}

}  // namespace vorn::rpc::v1
