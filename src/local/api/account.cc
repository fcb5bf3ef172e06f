#include "local/api/account.h"

#include "local/api/reply.h"
#include "local/state/text.h"
#include "settings/settings.h"

namespace vorn::local {
namespace {

// The lengths of generated key pairs.
constexpr size_t kAccessKeyChars = 20;
constexpr size_t kSecretKeyChars = 40;

// The characters of UTF-8 `text`: its bytes that start one.
size_t CodePoints(std::string_view text) {
  size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Error replies of the token endpoint: {"error", "error_code",
// "error_description"}; error_code 0 lets the tool report the HTTP status.
void TokenError(Reply& res, int status, const std::string& error,
                const std::string& description) {
  res.status = status;
  res.set_content(nlohmann::json{{"error", error},
                                 {"error_code", 0},
                                 {"error_description", description}}
                      .dump(),
                  "application/json");
}

// Issues a fresh access token for `uid` that `refresh` renews (a new
// refresh token when `refresh` is empty) and replies with both.
void IssueToken(Context& ctx, Reply& res, uint32_t uid, std::string refresh) {
  const std::string access = RandomHex(20);
  const bool new_refresh = refresh.empty();
  if (new_refresh) refresh = RandomHex(20);
  const int64_t now = ctx.clock.Seconds();
  const int64_t lifetime = ctx.config.token_lifetime;
  // Access tokens that ended a day ago can no longer matter to anyone.
  vorn::Error err = ctx.store->IssueToken(
      {access, refresh, uid, lifetime > 0 ? now + lifetime : int64_t{0}},
      new_refresh, now - 86400);
  if (err) {
    LogStoreError(err);
    TokenError(res, 500, "server_error", err.Text());
    return;
  }
  ReplyJson(res, {{"access_token", access},
                  {"refresh_token", refresh},
                  {"expires_in", lifetime > 0 ? lifetime : 0},
                  {"uid", uid},
                  {"ssid", RandomHex(8)}});
}

// The password grant answers once the gate let the attempt through: the
// reply is sent from the gate's thread.
void PasswordGrant(Context& ctx, PasswordGate& gate, const Request& req,
                   const LaterReply& later) {
  gate.Submit(req.get_param_value("username"), req.get_param_value("password"),
              [&ctx, later](vorn::Result<std::optional<uint32_t>> found) {
                Reply res;
                if (!found.ok()) {
                  LogStoreError(found.err);
                  TokenError(res, 500, "server_error", found.err.Text());
                } else if (!found.value) {
                  TokenError(res, 401, "invalid_grant",
                             "wrong user name or password");
                } else {
                  IssueToken(ctx, res, *found.value, std::string());
                }
                later.Send(std::move(res));
              });
}

void RefreshGrant(Context& ctx, const Request& req, Reply& res) {
  // The tool keeps its first token on disk and renews it in memory on
  // every run after it expired, so a refresh token stays good.
  const std::string refresh = req.get_param_value("refresh_token");
  vorn::Result<std::optional<uint32_t>> found =
      ctx.store->RefreshTokenOwner(refresh);
  if (!found.ok()) {
    LogStoreError(found.err);
    TokenError(res, 500, "server_error", found.err.Text());
    return;
  }
  const std::optional<uint32_t>& uid = found.value;
  if (!uid) {
    TokenError(res, 401, "invalid_grant", "unknown refresh token");
    return;
  }
  IssueToken(ctx, res, *uid, refresh);
}

void HandleToken(Context& ctx, PasswordGate& gate, const Request& req,
                 const LaterReply& later) {
  Reply res;
  const std::string grant = req.get_param_value("grant_type");
  if (req.get_param_value("client_id") !=
          settings::ClientId(vorn::Environ::Process()) ||
      req.get_param_value("client_secret") !=
          settings::ClientSecret(vorn::Environ::Process())) {
    TokenError(res, 401, "invalid_client", "unknown client");
  } else if (grant == "password") {
    PasswordGrant(ctx, gate, req, later);
    return;
  } else if (grant == "refresh_token") {
    RefreshGrant(ctx, req, res);
  } else {
    TokenError(res, 400, "unsupported_grant_type", "grant type not supported");
  }
  later.Send(std::move(res));
}

}  // namespace

void AddAccountRoutes(Server& server, Context& ctx, PasswordGate& gate) {
  server.PostLater("/oauth2/token",
                   [&ctx, &gate](const Request& req, LaterReply later) {
                     HandleToken(ctx, gate, req, later);
                   });
  if (!ctx.config.clock_control) return;
  server.Post(kClockControlPath, [&ctx](const Request& req, Reply& res) {
    int64_t seconds = 0;
    if (!ParseInt(req.get_param_value("advance"), &seconds)) {
      ReplyError(res, 400, "invalid args");
      return;
    }
    ReplyJson(res, {{"offset", ctx.clock.Advance(seconds)}});
  });
}

vorn::Result<std::optional<DemoAccount>> EnsureDemoAccount(
    Store& store, const std::string& password) {
  DemoAccount a;
  a.email = kDemoEmail;
  a.password = password.empty() ? RandomAlnum(12) : password;
  a.access_key = RandomAlnum(kAccessKeyChars);
  a.secret_key = RandomAlnum(kSecretKeyChars);
  vorn::Result<uint32_t> uid = store.AddAccount({.email = a.email,
                                                 .password = a.password,
                                                 .access_key = a.access_key,
                                                 .secret_key = a.secret_key,
                                                 .admin = true,
                                                 .only_if_none = true});
  if (!uid.ok()) return uid.err;
  if (uid.value == 0) return std::optional<DemoAccount>();
  a.uid = uid.value;
  return std::optional<DemoAccount>(std::move(a));
}

vorn::Result<NewAccountKeys> CreateAccount(Store& store,
                                           const std::string& email,
                                           const std::string& password,
                                           bool admin) {
  const size_t at = email.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == email.size() ||
      email.find_first_of(" \t\r\n") != std::string::npos) {
    return vorn::Error::Msg("not an e-mail address: " + email);
  }
  if (password.empty()) return vorn::Error::Msg("the password is empty");
  vorn::Result<std::optional<AccountRow>> existing =
      store.AccountByEmail(email);
  if (!existing.ok()) return existing.err;
  if (existing.value) {
    return vorn::Error::Msg("there is already an account " + email);
  }
  // Counted after the checks above, so that a taken or malformed address
  // is named as such whatever the password.
  if (CodePoints(password) < kMinPasswordChars) {
    return vorn::Error::Msg("the password has fewer than " +
                            std::to_string(kMinPasswordChars) + " characters");
  }
  NewAccountKeys keys;
  keys.access_key = RandomAlnum(kAccessKeyChars);
  keys.secret_key = RandomAlnum(kSecretKeyChars);
  vorn::Result<uint32_t> uid = store.AddAccount({.email = email,
                                                 .password = password,
                                                 .access_key = keys.access_key,
                                                 .secret_key = keys.secret_key,
                                                 .admin = admin});
  if (!uid.ok()) return uid.err;
  keys.uid = uid.value;
  return keys;
}

vorn::Result<NewAccountKeys> CreateKey(Store& store, uint32_t uid,
                                       int64_t now) {
  vorn::Result<std::optional<AccountRow>> account = store.Account(uid);
  if (!account.ok()) return account.err;
  if (!account.value) {
    return vorn::Error::Msg("no account " + std::to_string(uid));
  }
  NewAccountKeys keys;
  keys.uid = uid;
  keys.access_key = RandomAlnum(kAccessKeyChars);
  keys.secret_key = RandomAlnum(kSecretKeyChars);
  if (vorn::Error err =
          store.AddKey({keys.access_key, uid, keys.secret_key, now, false})) {
    return err;
  }
  return keys;
}

}  // namespace vorn::local
