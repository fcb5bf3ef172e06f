// Authentication of hub and log requests: a bearer token issued by the
// account service, or an access-key signature made with the secret key of
// one of the account's key pairs that is not revoked. Every failure is the
// hub's "bad token".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "local/net/server.h"
#include "local/net/server_setup.h"
#include "local/state/context.h"

namespace vorn::local {

/// The hub's text for every refused credential.
inline constexpr char kBadToken[] = "bad token";

/// The data an access-key signature covers: the decoded path, "?" and the
/// raw query when that is not empty, "\n", and the body of every request
/// the server parses as a form: a Content-Type that starts with
/// "application/x-www-form-urlencoded", parameters included (the tool sends
/// exactly that type, so its signatures are unchanged).
std::string SignedData(std::string_view decoded_path,
                       std::string_view raw_query,
                       std::string_view content_type, std::string_view body);

/// SignedData of a request as the server received it: its decoded path,
/// the raw query of its target (after "?", without a fragment), its first
/// Content-Type and its body.
std::string RequestSignedData(const Request& req);

/// The signature of `data` with `secret_key`: URL-safe base64 (padded) of
/// HMAC-SHA1. Empty when the crypto library fails.
std::string Sign(std::string_view secret_key, std::string_view data);

/// Whether the token of `row` is still good by the services' clock: the
/// tool renews at its expiry second, so it is refused from that second on.
bool TokenLive(Context& ctx, const TokenRow& row);

/// The account of the request's "Authorization" header ("Bearer TOKEN" with
/// a token that has not expired by the services' clock, or "Mivo AK:SIG"
/// with a matching signature); nullopt when it is missing or does not
/// verify. An error only when the store failed: the credential is then
/// neither good nor bad.
vorn::Result<std::optional<uint32_t>> Authenticate(Context& ctx,
                                                   const Request& req);

/// The part of Authenticate that needs no body, for refusing a request
/// before its body is read: a bearer token is checked whole; of a
/// signature, whose data may include a form body, only that the access key
/// is an account's and not revoked. Authenticate still decides once the body is
/// in. An error only when the store failed.
vorn::Result<bool> CredentialFromHead(Context& ctx, const Request& req);

/// The head check (Admission::check_credential) of a server whose requests
/// for decoded paths under `prefix` need an account: they echo X-Reqid, and
/// one without a credential that passes CredentialFromHead is refused with
/// 401 "bad token" (500 when the store failed). `ctx` must outlive it.
std::function<std::optional<Refusal>(const Request&, Reply&)> AccountCheck(
    Context& ctx, std::string prefix);

/// Authenticate, or reply 401 "bad token" (500 when the store failed) and
/// give nullopt.
std::optional<uint32_t> RequireAuth(Context& ctx, const Request& req,
                                    Reply& res);

}  // namespace vorn::local
