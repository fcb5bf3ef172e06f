// OAuth 2.0 client of the account service: the resource-owner password
// grant, renewal with the refresh-token grant, and a round tripper that sends
// every request with the bearer token, renewing it first when it expired.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "http/http.h"
#include "http/url.h"

namespace vorn::auth::oauth {

/// Client configuration of the tool at the account service.
struct Config {
  std::string ClientId;
  std::string ClientSecret;
  std::string Scope;        // sent with the password grant
  std::string AuthURL;      // kept for completeness; nothing reads it
  std::string TokenURL;     // full URL of the token endpoint
  std::string RedirectURL;  // kept for completeness; nothing reads it
  std::string Agent;        // User-Agent of token requests; "" sets none
};

/// A token. In a token reply TokenExpiry is a lifetime in seconds; once
/// received (and on disk) it is the absolute expiry in seconds since the
/// epoch. 0 means the token never expires.
struct Token {
  std::string AccessToken;   // "access_token"
  std::string RefreshToken;  // "refresh_token"
  int64_t TokenExpiry = 0;   // "expires_in"
  uint32_t Uid = 0;          // "uid"
  std::string SSID;          // "ssid"

  /// True when `now` (seconds since the epoch) has reached TokenExpiry.
  bool expired(int64_t now) const;

  bool operator==(const Token&) const = default;
};

/// The token's JSON: one compact object with the members in the order
/// access_token, refresh_token, expires_in, uid, ssid. Fails only on a
/// string that is not valid UTF-8.
vorn::Result<std::string> EncodeToken(const Token& token);

/// Decodes JSON into `token`: members present replace fields, missing ones
/// (and unknown members) leave it as it was. On an error (not JSON, not an
/// object, a member of the wrong kind) the members before the faulty one
/// have been stored.
vorn::Error DecodeToken(std::string_view json, Token& token);

/// The error reply of the token endpoint. Decoding is lenient: members of
/// the wrong kind are skipped, a body that is not JSON gives an empty record.
struct ErrorResponse {
  std::string Error;             // "error"
  int64_t ErrorCode = 0;         // "error_code"
  std::string ErrorDescription;  // "error_description"
};
ErrorResponse DecodeErrorResponse(std::string_view json);

/// The absolute expiry of a token received at `now` with `lifetime`
/// seconds: their sum, saturated at the ends of int64_t. A lifetime too
/// large to add gives INT64_MAX, a time no clock reaches, so such a token
/// does not expire.
int64_t ExpiryAfter(int64_t now, int64_t lifetime);

/// Seconds since the epoch by the system clock.
int64_t SystemNow();

/// A round tripper that authenticates requests with the bearer token.
///
/// Not synchronised: a renewal replaces Token in place, so one transport
/// must not serve overlapping round trips. A renewed token lives only in
/// this object; it is never written back to the credential store.
class Transport : public http::RoundTripper {
 public:
  Transport() = default;
  Transport(std::shared_ptr<oauth::Config> config, http::RoundTripperPtr inner)
      : Config(std::move(config)), transport(std::move(inner)) {}

  /// Required by every operation; shared with whoever built it.
  std::shared_ptr<oauth::Config> Config;
  /// The current token; empty until a grant succeeds or one is loaded.
  std::optional<oauth::Token> Token;
  /// Sends token requests and the authenticated requests; null: every
  /// request fails without sending.
  http::RoundTripperPtr transport;
  /// The clock for expiry checks and for making a lifetime absolute.
  std::function<int64_t()> now = SystemNow;

  /// Fails with "no Config supplied" or "no Token supplied" without
  /// sending. Renews an expired token first, under the cancel flag and the
  /// time limit of `req` (a renewal is part of the request that needed
  /// it); a failed renewal is returned and the request is not sent. Sets
  /// "Authorization: Bearer <token>" and hands the request to the inner
  /// transport, whose reply and error come back unchanged. A hop marked
  /// foreign_redirect goes out without any Authorization header: the token
  /// never travels to another host.
  vorn::Result<http::Response> RoundTrip(http::Request req) override;

  /// The inner transport (null when none was given).
  http::RoundTripperPtr inner() const;
};

/// Result of a grant: the token (partly filled on some failures), the code
/// (the HTTP status, the endpoint's error_code, 0 when no reply came, 9998
/// when a 200 reply could not be decoded or left the access token empty)
/// and the error. Code 200 comes only with a usable token: a refusal whose
/// error_code says 200 carries its HTTP status instead.
struct TokenResult {
  oauth::Token token;
  int code = 0;
  vorn::Error err;
};

/// The password grant. On success the token also becomes t.Token.
/// Without a Config: code 400, "no Config supplied".
TokenResult ExchangeByPassword(Transport& t, std::string_view username,
                               std::string_view password);

/// One token request with `form` plus the client id and secret, sent
/// through t's inner transport without authentication; a 307 or 308 to
/// another scheme, host or port is not followed (the form holds the secret
/// and the password or refresh token) and fails with code 0. A 200 reply is
/// decoded into `token` (present members replace fields) and a non-zero
/// expiry made absolute with t.now(); an access token that is empty then
/// fails with 9998. Result value: the code, as in
/// TokenResult; it is meaningful also with an error.
/// `cancel` and `timeout` (0: none) bound the token request.
vorn::Result<int> updateToken(Transport& t, oauth::Token& token,
                              http::Form form,
                              const http::CancelFlag& cancel = nullptr,
                              std::chrono::milliseconds timeout = {});

/// Renews t.Token in place with the refresh-token grant, the token request
/// bounded by `cancel` and `timeout` as in updateToken. Result as
/// updateToken; without a token, code 0 and "no Token supplied".
vorn::Result<int> refresh(Transport& t,
                          const http::CancelFlag& cancel = nullptr,
                          std::chrono::milliseconds timeout = {});

}  // namespace vorn::auth::oauth
