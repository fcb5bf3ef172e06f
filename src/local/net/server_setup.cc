#include "local/net/server_setup.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <charconv>
#include <cstdint>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

namespace vorn::local {

void ReplyError(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  // Texts may carry what clients sent; bytes that are not UTF-8 are
  // replaced rather than making the serialiser throw.
  res.set_content(nlohmann::json{{"error", std::string(text)}}.dump(
                      -1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

namespace {

// A whole non-negative decimal length that fits `max`.
bool LengthWithin(const std::string& text, size_t max) {
  uint64_t n = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, n);
  return ec == std::errc() && ptr == end && n <= max;
}

// The refusal of a request from its head alone, or Unhandled. The body is
// left unread, so the connection cannot carry another request.
httplib::Server::HandlerResponse CheckHead(const Admission& admission,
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
  if (admission.check_credential) {
    if (std::optional<Refusal> refused = admission.check_credential(req, res)) {
      return refuse(refused->status, refused->text);
    }
  }
  const std::string length = req.get_header_value("Content-Length");
  if (!length.empty() && !LengthWithin(length, admission.max_body)) {
    return refuse(413, "request entity too large");
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

}  // namespace

void PrepareServer(httplib::Server& server, Admission admission) {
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
      [check](const httplib::Request& req, httplib::Response& res) {
        return CheckHead(*check, req, res);
      });
  // A client that waits for "100 Continue" before sending its body hears
  // the refusal instead.
  server.set_expect_100_continue_handler(
      [check](const httplib::Request& req, httplib::Response& res) {
        return CheckHead(*check, req, res) ==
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
