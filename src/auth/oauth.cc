/*
 * Obtains bearer tokens from a token endpoint and attaches them to outgoing requests. The password
 * grant and the refresh grant each build a form and meet in updateToken, which adds the client
 * credentials, posts the form and sorts the reply into a token or a code with an error.
 * Transport::RoundTrip calls refresh once the clock reaches the expiry, and that changes the
 * transport's own token in place before the header is built from it. Token requests go to the
 * inner transport and not back through RoundTrip, so a renewal cannot set off another one.
 */
#include "auth/oauth.h"

#include <chrono>
#include <limits>
#include <utility>

#include "json/mapper.h"

namespace vorn::auth::oauth {
namespace {

using vorn::json::OrderedJson;

// Code of a 200 reply whose body is not a token.
constexpr int kUndecodableReply = 9998;

std::string FirstValue(const http::Form& form, const std::string& key) {
  auto it = form.find(key);
  // A key with an empty list counts as absent; calling front() on an empty list would be
  // undefined.
  if (it == form.end() || it->second.empty()) return "";
  return it->second.front();
}

}  // namespace

// The pointer parameter is unnamed and unread: its type alone selects the overload. The table is a
// function-local static, built on the first call, so the returned reference stays valid for later
// callers.
const vorn::json::Table<Token>& JsonTable(const Token*) {
  using vorn::json::F;
  static const vorn::json::Table<Token> t{
      "oauth",
      "Token",
      {F("access_token", &Token::AccessToken),
       F("refresh_token", &Token::RefreshToken),
       F("expires_in", &Token::TokenExpiry), F("uid", &Token::Uid),
       F("ssid", &Token::SSID)}};
  return t;
}

const vorn::json::Table<ErrorResponse>& JsonTable(const ErrorResponse*) {
  using vorn::json::F;
  static const vorn::json::Table<ErrorResponse> t{
      "oauth",
      "ErrorResponse",
      {F("error", &ErrorResponse::Error),
       F("error_code", &ErrorResponse::ErrorCode),
       F("error_description", &ErrorResponse::ErrorDescription)}};
  return t;
}

int64_t ExpiryAfter(int64_t now, int64_t lifetime) {
  int64_t at = 0;
  // A sum can overflow only when both operands have the same sign, so the sign of the lifetime
  // tells which end was passed. With now = 1000000, a lifetime of 9223372036853775807 lands
  // exactly on the maximum, and one second more overflows to the same result.
  if (__builtin_add_overflow(now, lifetime, &at)) {
    return lifetime > 0 ? std::numeric_limits<int64_t>::max()
                        : std::numeric_limits<int64_t>::min();
  }
  return at;
}

bool Token::expired(int64_t now) const {
  // The expiry second itself already counts as expired: a token with expiry 50060 is good at 50059
  // and not at 50060. Zero is tested first because nearly any clock value would be past it.
  return TokenExpiry != 0 && now >= TokenExpiry;
}

vorn::Result<std::string> EncodeToken(const Token& token) {
  // The order of these assignments is the order of the members in the output.
  OrderedJson j = OrderedJson::object();
  j["access_token"] = token.AccessToken;
  j["refresh_token"] = token.RefreshToken;
  j["expires_in"] = token.TokenExpiry;
  j["uid"] = token.Uid;
  j["ssid"] = token.SSID;
  return vorn::json::DumpCompact(j);
}

vorn::Error DecodeToken(std::string_view json, Token& token) {
  return vorn::json::DecodeText(json, token, vorn::json::kStrictMembers);
}

ErrorResponse DecodeErrorResponse(std::string_view json) {
  ErrorResponse r;
  // Best effort: a member of the wrong kind is skipped, not fatal.
  vorn::json::Policy rules = vorn::json::kStrictMembers;
  rules.mismatch = vorn::json::OnMismatch::kSkip;
  (void)vorn::json::DecodeText(json, r, rules);
  return r;
}

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

http::RoundTripperPtr Transport::inner() const { return transport; }

vorn::Result<http::Response> Transport::RoundTrip(http::Request req) {
  // Stands before the other checks, so a hop to a foreign host needs neither a Config nor a Token
  // and never starts a renewal. Without a transport the hop falls through to the checks below, one
  // of which ends it with an error.
  if (req.foreign_redirect && transport) {
    req.header.Del("Authorization");
    return inner()->RoundTrip(std::move(req));
  }
  if (!Config) return vorn::Error::Msg("no Config supplied");
  if (!Token) return vorn::Error::Msg("no Token supplied");
  // Tested before the expiry, since a renewal would need the same transport.
  if (!transport) {
    if (req.body) (void)req.body->Close();
    return vorn::Error::Msg(req.method + " \"" + req.url +
                            "\": no transport to send it with");
  }
  if (Token->expired(now ? now() : SystemNow())) {
    using Clock = std::chrono::steady_clock;
    // A steady clock measures the renewal, so an adjustment of the system time cannot distort the
    // remaining allowance.
    const Clock::time_point started = Clock::now();
    vorn::Result<int> r = refresh(*this, req.cancel, req.timeout);
    if (!r.ok()) return r.err;
    // The renewal spent part of the request's allowance.
    if (req.timeout.count() > 0) {
      // Rounding up charges a started millisecond as spent: of 500 ms, a renewal of 120.3 ms
      // leaves 379. A used-up allowance becomes 1 ms and not 0, because 0 stands for no limit.
      auto left = req.timeout - std::chrono::ceil<std::chrono::milliseconds>(
                                    Clock::now() - started);
      req.timeout = left.count() > 0 ? left : std::chrono::milliseconds(1);
    }
  }
  // Must follow the renewal to pick up the new access token. Set replaces an Authorization value
  // the caller may have put there.
  req.header.Set("Authorization", "Bearer " + Token->AccessToken);
  return inner()->RoundTrip(std::move(req));
}

// `token` may be the transport's own token, as in refresh, or a separate one, as in the password
// grant. The form comes by value, so the client id and secret are added to this function's copy.
vorn::Result<int> updateToken(Transport& t, oauth::Token& token,
                              http::Form form, const http::CancelFlag& cancel,
                              std::chrono::milliseconds timeout) {
  if (!t.Config) return {0, vorn::Error::Msg("no Config supplied")};
  const oauth::Config& config = *t.Config;
  form["client_id"] = {config.ClientId};
  form["client_secret"] = {config.ClientSecret};

  // The parsed URL is only checked for errors, before anything is sent; the request uses the
  // configured text.
  vorn::Result<http::Url> url = http::ParseUrl(config.TokenURL);
  if (!url.ok()) return {0, url.err};

  std::string body = http::EncodeForm(form);
  http::Request req;
  req.method = "POST";
  req.url = config.TokenURL;
  // A user_agent in the form wins over the configured Agent. The body was encoded above, so such a
  // member is also sent as a form field.
  std::string agent = FirstValue(form, "user_agent");
  if (agent.empty()) agent = config.Agent;
  if (!agent.empty()) req.header.Set("User-Agent", agent);
  std::string remote_ip = FirstValue(form, "remote_ip");
  if (!remote_ip.empty()) req.header.Set("X-Forwarded-For", remote_ip);
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  // The size has to be taken before the body is moved away.
  req.content_length = static_cast<int64_t>(body.size());
  req.body = std::make_unique<http::BytesBody>(std::move(body));
  // The form holds the client secret and the password or refresh token.
  req.body_carries_credential = true;
  req.cancel = cancel;

  http::Client client(t.inner());
  client.set_timeout(timeout);
  vorn::Result<http::Response> sent = client.Do(std::move(req));
  if (!sent.ok()) return {0, sent.err};
  http::Response& resp = sent.value;

  vorn::Result<std::string> data = http::ReadAll(*resp.body);
  (void)resp.body->Close();

  if (resp.status_code == 200) {
    if (!data.ok()) return {kUndecodableReply, data.err};
    if (vorn::Error err = DecodeToken(data.value, token)) {
      return {kUndecodableReply, err};
    }
    // A token that authenticates nothing is no token: storing it would
    // turn every later command into a puzzling refusal.
    if (token.AccessToken.empty()) {
      return {kUndecodableReply,
              vorn::Error::Msg("the token reply carries no access token")};
    }
    if (token.TokenExpiry != 0) {
      token.TokenExpiry =
          ExpiryAfter(t.now ? t.now() : SystemNow(), token.TokenExpiry);
    }
    return {200, vorn::Error()};
  }

  // A body that could not be read is treated as empty, so the message falls back to the status
  // line. The text and the code fall back separately: a 403 with only "error_code":12 gives code
  // 12 and "invalid response: 403 Forbidden".
  ErrorResponse er = DecodeErrorResponse(data.ok() ? data.value : "");
  std::string text = er.Error.empty() ? "invalid response: " + resp.Status()
                                      : std::move(er.Error);
  // A refusal stays one whatever its body claims: an error_code of 200
  // would read as success to every caller, so the status stands instead.
  int code = er.ErrorCode != 0 && er.ErrorCode != 200
                 ? static_cast<int>(er.ErrorCode)
                 : resp.status_code;
  return {code, vorn::Error::Msg(std::move(text))};
}

TokenResult ExchangeByPassword(Transport& t, std::string_view username,
                               std::string_view password) {
  TokenResult out;
  // Needed here although updateToken checks too, because the scope is read from the Config below.
  if (!t.Config) {
    out.code = 400;
    out.err = vorn::Error::Msg("no Config supplied");
    return out;
  }
  http::Form form;
  form["grant_type"] = {"password"};
  form["username"] = {std::string(username)};
  form["password"] = {std::string(password)};
  form["scope"] = {t.Config->Scope};
  vorn::Result<int> r = updateToken(t, out.token, std::move(form));
  out.code = r.value;
  out.err = r.err;
  // The token is decoded into the result first and copied only on success, so a failed grant
  // leaves the transport's earlier token untouched.
  if (r.ok()) t.Token = out.token;
  return out;
}

vorn::Result<int> refresh(Transport& t, const http::CancelFlag& cancel,
                          std::chrono::milliseconds timeout) {
  if (!t.Token) return {0, vorn::Error::Msg("no Token supplied")};
  http::Form form;
  form["grant_type"] = {"refresh_token"};
  form["refresh_token"] = {t.Token->RefreshToken};
  // Passing the held token as the destination lets members missing from the reply, such as a
  // refresh token that was not reissued, keep their values.
  return updateToken(t, *t.Token, std::move(form), cancel, timeout);
}

}  // namespace vorn::auth::oauth
