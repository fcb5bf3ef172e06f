// Access-key request signing: every request carries
// "Authorization: Mivo <access key>:<signature>", an HMAC-SHA1 of the
// request's path and query (and of the body of form posts) keyed with the
// secret key. The secret key itself is never sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "http/http.h"

namespace vorn::auth::digest {

/// Most body bytes buffered for signing (16 MiB).
inline constexpr int64_t kMaxSignedBody = 16777216;

/// A key pair.
struct Mac {
  std::string AccessKey;  // sent in clear in the header
  std::string SecretKey;  // HMAC key (raw bytes); never sent
};

/// Makes the body of `req` readable once for signing and once for sending
/// and returns its bytes; the view stays valid while req.body is not
/// replaced or destroyed.
///
/// A BytesBody is used as it is (rewound). Any other body is read into
/// memory according to req.content_length and replaced by an in-memory body
/// whose Close closes the original:
///   - more than kMaxSignedBody declared: "too large body", body untouched;
///   - 0 declared, or no body at all: "no body";
///   - 1..kMaxSignedBody declared: exactly that many bytes are read; a
///     shorter body fails with the read error ("unexpected EOF" at its end);
///   - unknown (negative): up to kMaxSignedBody bytes; when more arrive,
///     "too large body" and req.body is replaced by one that yields the
///     bytes read followed by the unread rest.
vorn::Result<std::string_view> BufferBody(http::Request& req);

/// "<AccessKey>:<signature>": the URL-safe, padded base64 (28 characters)
/// of HMAC-SHA1 over the decoded URL path, "?" and the raw query when the
/// query is not empty, "\n", and with `include_body` the body (buffered as
/// by BufferBody, whose errors end signing).
vorn::Result<std::string> SignRequest(const Mac& mac, http::Request& req,
                                      bool include_body);

/// The signing round tripper: a Mac plus the inner transport that sends.
/// Keeps no state between requests, so it may serve concurrent ones.
struct Transport : http::RoundTripper, Mac {
  Transport() = default;
  Transport(Mac mac, http::RoundTripperPtr inner)
      : Mac(std::move(mac)), transport(std::move(inner)) {}

  /// Sends the signed requests; null: every request fails without sending.
  http::RoundTripperPtr transport;

  /// Signs the request, the body included only when the first Content-Type
  /// value is exactly "application/x-www-form-urlencoded" (other bodies are
  /// streamed unread), replaces any Authorization header with
  /// "Mivo <signature>" and hands the request to the inner transport. A
  /// signing error is returned and nothing is sent. A hop marked
  /// foreign_redirect goes out unsigned and without Authorization: the
  /// signature never travels to another host.
  vorn::Result<http::Response> RoundTrip(http::Request req) override;
};

}  // namespace vorn::auth::digest
