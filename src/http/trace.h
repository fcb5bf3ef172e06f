// The exchange trace of VORNADM_DEBUG: what each request sent and what came
// back, on the run's error stream, with credentials masked.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "http/http.h"

namespace vorn::http {

inline constexpr size_t kTraceBodyLimit = 64 * 1024;

/// From VORNADM_DEBUG of `environ`: "api" is kApi, "api,body" kBody,
/// anything else (or nothing) kOff.
TraceLevel TraceLevelOf(const vorn::Environ& environ);

/// A round tripper that writes every exchange through `inner` to `out`
/// (std::cerr when null; each record is written whole, so threads do not
/// interleave within one). The request is written when it is sent, the
/// reply head when it arrives, the reply body and the byte counts when the
/// body is closed (or read to its end). The values of Authorization,
/// Proxy-Authorization, Cookie, Set-Cookie and X-Registry-Auth, and the JSON
/// members, form fields and query parameters named in IsSecretName, read
/// `***`. With kOff, `inner` itself is returned.
RoundTripperPtr NewTracingTransport(RoundTripperPtr inner, TraceLevel level,
                                    std::ostream* out = nullptr);

/// password, secret_key, client_secret, access_token, refresh_token, token
/// (in any letter case).
bool IsSecretName(std::string_view name);

/// `body` as the trace shows it: secrets masked by structure when the body
/// is JSON or a form, and by pattern otherwise.
std::string MaskedBody(std::string_view content_type, std::string_view body);

/// `url` with the values of secret query parameters and the password of its
/// user information masked.
std::string MaskedUrl(std::string_view url);

}  // namespace vorn::http
