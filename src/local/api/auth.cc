/*
 * Decides whether a request's Authorization header names an account, by a stored bearer token or
 * by a signature recomputed over the request. Authenticate gives the full answer and RequireAuth
 * turns it into an error reply; CredentialFromHead does the part that needs no body, and
 * AccountCheck wraps that as a check to run on a request's head. Results have three outcomes that
 * callers keep apart: a store error, an empty or false value for a refused credential, and the
 * account or true.
 */
#include "local/api/auth.h"

#include <openssl/crypto.h>

#include "codec/codec.h"
#include "local/api/reply.h"
#include "local/state/context.h"

namespace vorn::local {
namespace {

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

}  // namespace

// Signer and checker must build this string byte for byte alike. Path "/v2/a" with query "x=1"
// gives "/v2/a?x=1\n", and a form body "k=v" makes it "/v2/a?x=1\nk=v". The newline is there even
// when no query and no body are, so a bare path "/v2/a" gives "/v2/a\n".
std::string SignedData(std::string_view decoded_path,
                       std::string_view raw_query,
                       std::string_view content_type, std::string_view body) {
  std::string data(decoded_path);
  if (!raw_query.empty()) {
    data += '?';
    data += raw_query;
  }
  data += '\n';
  // The server parses a body as a form whenever its Content-Type starts so
  // (parameters such as "; charset=utf-8" included): such a body is always
  // signed, so that a signature made without it cannot carry a new one.
  if (content_type.substr(0, kFormType.size()) == kFormType) data += body;
  return data;
}

std::string RequestSignedData(const Request& req) {
  // The raw query exactly as sent: the part of the request target after
  // "?", without a fragment.
  std::string_view target = req.target;
  // The fragment is cut before "?" is looked for, so a "?" inside a fragment does not start a
  // query: "/a?x=1#f" yields "x=1" and "/a#f?x=1" yields nothing.
  const size_t hash = target.find('#');
  if (hash != std::string_view::npos) target = target.substr(0, hash);
  const size_t q = target.find('?');
  const std::string_view raw_query =
      q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  return SignedData(req.path, raw_query, req.get_header_value("Content-Type"),
                    req.body);
}

std::string Sign(std::string_view secret_key, std::string_view data) {
  vorn::Result<std::string> mac = codec::HmacSha1Sum(secret_key, data);
  // The empty string stands for failure here; BySignature tests for it, so a failed HMAC matches
  // no signature.
  if (!mac.ok()) return std::string();
  return codec::Base64Encode(mac.value, codec::kBase64Url);
}

bool TokenLive(Context& ctx, const TokenRow& row) {
  // An expires_at of 0 means the token has no expiry. Otherwise the last good second is the one
  // before it: with 100, a clock of 99 passes and 100 does not.
  return row.expires_at == 0 || ctx.clock.Seconds() < row.expires_at;
}

namespace {

using Account = vorn::Result<std::optional<uint32_t>>;

// An unknown token and an expired one give the same empty value, so the caller cannot tell them
// apart; only a store failure comes back as an error.
Account ByBearer(Context& ctx, std::string_view token) {
  vorn::Result<std::optional<TokenRow>> found = ctx.store->Token(token);
  if (!found.ok()) return found.err;
  const std::optional<TokenRow>& row = found.value;
  if (!row || !TokenLive(ctx, *row)) return {std::nullopt};
  return {row->uid};
}

Account BySignature(Store& store, const Request& req,
                    std::string_view credential) {
  // Splits at the last colon. The URL-safe base64 alphabet has no colon, so whatever stands before
  // the last one is the access key.
  const size_t colon = credential.rfind(':');
  if (colon == std::string_view::npos) return {std::nullopt};
  const std::string_view sig = credential.substr(colon + 1);
  vorn::Result<std::optional<KeyRow>> found =
      store.ActiveKey(credential.substr(0, colon));
  if (!found.ok()) return found.err;
  const std::optional<KeyRow>& key = found.value;
  if (!key) return {std::nullopt};
  const std::string want = Sign(key->secret_key, RequestSignedData(req));
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must be found equal
  // first. Its running time does not depend on where the bytes differ.
  if (want.empty() || want.size() != sig.size() ||
      CRYPTO_memcmp(want.data(), sig.data(), sig.size()) != 0) {
    return {std::nullopt};
  }
  return {key->uid};
}

}  // namespace

vorn::Result<std::optional<uint32_t>> Authenticate(Context& ctx,
                                                   const Request& req) {
  const std::string header = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  constexpr std::string_view kMivo = "Mivo ";
  std::string_view h = header;
  if (h.substr(0, kBearer.size()) == kBearer) {
    return ByBearer(ctx, h.substr(kBearer.size()));
  }
  if (h.substr(0, kMivo.size()) == kMivo) {
    return BySignature(*ctx.store, req, h.substr(kMivo.size()));
  }
  return {std::nullopt};
}

vorn::Result<bool> CredentialFromHead(Context& ctx, const Request& req) {
  const std::string header = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  constexpr std::string_view kMivo = "Mivo ";
  std::string_view h = header;
  if (h.substr(0, kBearer.size()) == kBearer) {
    Account account = ByBearer(ctx, h.substr(kBearer.size()));
    if (!account.ok()) return account.err;
    return account.value.has_value();
  }
  // This must accept the same two schemes as Authenticate: one added there but not here would be
  // refused before its body is read.
  if (h.substr(0, kMivo.size()) != kMivo) return false;
  const std::string_view credential = h.substr(kMivo.size());
  const size_t colon = credential.rfind(':');
  if (colon == std::string_view::npos) return false;
  vorn::Result<std::optional<KeyRow>> key =
      ctx.store->ActiveKey(credential.substr(0, colon));
  if (!key.ok()) return key.err;
  return key.value.has_value();
}

std::optional<uint32_t> RequireAuth(Context& ctx, const Request& req,
                                    Reply& res) {
  Account uid = Authenticate(ctx, req);
  if (!uid.ok()) {
    ReplyStoreError(res, uid.err);
    return std::nullopt;
  }
  // The reply is already written when nullopt is returned, so a caller has only to return.
  if (!uid.value) ReplyError(res, 401, kBadToken);
  return uid.value;
}

std::function<std::optional<Refusal>(const Request&, Reply&)> AccountCheck(
    Context& ctx, std::string prefix) {
  return [&ctx, prefix = std::move(prefix)](
             const Request& req, Reply& res) -> std::optional<Refusal> {
    // Here nullopt lets the request go on; paths outside the prefix pass with no credential looked
    // at.
    if (req.path.rfind(prefix, 0) != 0) return std::nullopt;
    // Set before the credential check so that refusals carry the request id too.
    res.set_header("X-Reqid", req.get_header_value("X-Reqid"));
    vorn::Result<bool> credential = CredentialFromHead(ctx, req);
    if (!credential.ok()) {
      LogStoreError(credential.err);
      return Refusal{500, "db access error, try again later."};
    }
    if (!credential.value) return Refusal{401, kBadToken};
    return std::nullopt;
  };
}

}  // namespace vorn::local
