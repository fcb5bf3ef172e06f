#include "local/api/account.h"

#include <algorithm>

#include "local/api/reply.h"
#include "local/state/password.h"
#include "local/state/text.h"
#include "settings/settings.h"

namespace vorn::local {
namespace {

// What an address without an account is checked against: the hash of a
// random password nobody kept, with the parameters HashPassword writes, so
// that the check costs what a real one does.
constexpr char kDecoyHash[] =
    "scrypt$32768$8$1$98f04f90a6f846bb04d25c95331b90b6$"
    "2f704415bcbfd8eb02f1ca5b9f87cb1cc8debb82c3272aaad9051ba2b51107a5";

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

// When refresh token `row` ends by the lifetime of `config`; 0: never.
int64_t RefreshEnd(const Config& config, const RefreshRow& row) {
  return config.refresh_token_lifetime > 0
             ? row.created_at + config.refresh_token_lifetime
             : int64_t{0};
}

// When an access token issued `now` ends: after its lifetime, and never
// after the refresh token that renews it (`refresh_end`, 0: never), which
// would otherwise be outlived by what it issued. 0: never.
int64_t AccessEnd(const Config& config, int64_t now, int64_t refresh_end) {
  const int64_t own =
      config.token_lifetime > 0 ? now + config.token_lifetime : int64_t{0};
  if (refresh_end == 0) return own;
  return own == 0 ? refresh_end : std::min(own, refresh_end);
}

// Issues a fresh access token for `uid` at `now` that `refresh` renews (a
// new refresh token when `refresh` is empty, ending `refresh_end`
// otherwise) and replies with both. The refresh token is never replaced:
// the tool keeps the one of its login and writes no renewed one back.
void IssueToken(Context& ctx, Reply& res, int64_t now, uint32_t uid,
                std::string refresh, int64_t refresh_end) {
  const std::string access = RandomHex(20);
  const bool new_refresh = refresh.empty();
  if (new_refresh) {
    refresh = RandomHex(20);
    refresh_end = RefreshEnd(ctx.config, {refresh, uid, now});
  }
  const int64_t expires_at = AccessEnd(ctx.config, now, refresh_end);
  // Access tokens that ended a day ago can no longer matter to anyone.
  vorn::Error err = ctx.store->IssueToken({access, refresh, uid, expires_at},
                                          new_refresh, now, now - 86400);
  if (err) {
    LogStoreError(err);
    TokenError(res, 500, "server_error", err.Text());
    return;
  }
  // The refresh grant refuses a refresh token from its end on, so what is
  // left is at least a second: never 0, which the tool reads as "never
  // expires".
  ReplyJson(res, {{"access_token", access},
                  {"refresh_token", refresh},
                  {"expires_in", expires_at > 0 ? expires_at - now : 0},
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
                  IssueToken(ctx, res, ctx.clock.Seconds(), *found.value,
                             std::string(), 0);
                }
                later.Send(std::move(res));
              });
}

void RefreshGrant(Context& ctx, const Request& req, Reply& res) {
  // The tool keeps its first token on disk and renews it in memory on
  // every run after it expired, so a refresh token stays good until its
  // own lifetime ends, however often it is used.
  const std::string refresh = req.get_param_value("refresh_token");
  // One reading of the clock for the check and the token's expiry.
  const int64_t now = ctx.clock.Seconds();
  vorn::Result<std::optional<RefreshRow>> found =
      ctx.store->RefreshToken(refresh);
  if (!found.ok()) {
    LogStoreError(found.err);
    TokenError(res, 500, "server_error", found.err.Text());
    return;
  }
  if (!found.value) {
    TokenError(res, 401, "invalid_grant", "unknown refresh token");
    return;
  }
  const int64_t end = RefreshEnd(ctx.config, *found.value);
  if (end != 0 && now >= end) {
    TokenError(res, 401, "invalid_grant", "expired refresh token");
    return;
  }
  IssueToken(ctx, res, now, found.value->uid, refresh, end);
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

vorn::Result<std::optional<uint32_t>> CheckPassword(Store& store,
                                                    std::string_view email,
                                                    std::string_view password) {
  vorn::Result<std::optional<AccountRow>> account = store.AccountByEmail(email);
  if (!account.ok()) return account.err;
  if (!account.value) {
    (void)PasswordMatches(kDecoyHash, password);
    return std::optional<uint32_t>();
  }
  if (!PasswordMatches(account.value->password_hash, password)) {
    return std::optional<uint32_t>();
  }
  return std::optional<uint32_t>(account.value->uid);
}

vorn::Result<std::optional<DemoAccount>> EnsureDemoAccount(
    Store& store, const std::string& password) {
  // Every start comes here: a folder that has accounts costs no scrypt.
  vorn::Result<std::vector<AccountRow>> accounts = store.Accounts();
  if (!accounts.ok()) return accounts.err;
  if (!accounts.value.empty()) return std::optional<DemoAccount>();
  DemoAccount a;
  a.email = kDemoEmail;
  a.password = password.empty() ? RandomAlnum(12) : password;
  a.access_key = RandomAlnum(kAccessKeyChars);
  a.secret_key = RandomAlnum(kSecretKeyChars);
  vorn::Result<std::string> hash = HashPassword(a.password);
  if (!hash.ok()) return hash.err;
  // only_if_none still: another vorn-local may add the first account
  // between the look above and this write.
  vorn::Result<uint32_t> uid = store.AddAccount({.email = a.email,
                                                 .password_hash = hash.value,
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
  vorn::Result<std::string> hash = HashPassword(password);
  if (!hash.ok()) return hash.err;
  NewAccountKeys keys;
  keys.access_key = RandomAlnum(kAccessKeyChars);
  keys.secret_key = RandomAlnum(kSecretKeyChars);
  vorn::Result<uint32_t> uid = store.AddAccount({.email = email,
                                                 .password_hash = hash.value,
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
