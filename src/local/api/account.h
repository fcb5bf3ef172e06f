// The account service: the OAuth token endpoint /oauth2/token with the
// password and refresh-token grants, and the demo account.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "local/api/password_gate.h"
#include "local/net/server.h"
#include "local/state/context.h"

namespace vorn::local {

/// Serves POST /oauth2/token. The client id and secret must be the tool's
/// built-in ones (or those of VORNADM_CLIENT_ID / VORNADM_CLIENT_SECRET).
/// The password grant's checks go through `gate`.
/// With config.clock_control also POST kClockControlPath with the form value
/// "advance" (seconds, may be negative), which moves the services' clock and
/// replies {"offset": <seconds moved in all>}.
void AddAccountRoutes(Server& server, Context& ctx, PasswordGate& gate);

/// The path of the clock control of tests; no account's credential is asked
/// for, which is why only a flag turns it on.
inline constexpr char kClockControlPath[] = "/vorn-local/clock";

struct DemoAccount {
  uint32_t uid = 0;
  std::string email;
  std::string password;
  std::string access_key;
  std::string secret_key;
};

/// The fixed e-mail address of the demo account.
inline constexpr char kDemoEmail[] = "demo@vorn.local";

/// Creates the demo account when the store has none yet and returns it; it
/// is an admin, so that public apps can be tried with it. An
/// empty `password` picks a random one. Hashes the password only when the
/// store holds no account: a start on a used folder costs no scrypt. nullopt
/// when the account already existed (it is announced only once); an error when
/// the store failed.
vorn::Result<std::optional<DemoAccount>> EnsureDemoAccount(
    Store& store, const std::string& password);

/// The account whose e-mail address and password these are; nullopt when
/// the password is wrong or no account has that address. An unknown address
/// is checked against a decoy hash, so that the time a check takes does not
/// tell whether an address has an account. It costs one scrypt (32 MiB,
/// tens of milliseconds): run it only where at most as many run at once as
/// there are cores. An error when the store failed.
vorn::Result<std::optional<uint32_t>> CheckPassword(Store& store,
                                                    std::string_view email,
                                                    std::string_view password);

/// The number and fresh key pair of an account just added.
struct NewAccountKeys {
  uint32_t uid = 0;
  std::string access_key;
  std::string secret_key;
};

/// The fewest characters (UTF-8 code points) a new account's password has.
inline constexpr size_t kMinPasswordChars = 8;

/// Adds the account `email` with `password` and a fresh key pair, an admin
/// (who may make apps public) when `admin`. Errors:
/// not an e-mail address, an empty password, an address that is taken, a
/// password shorter than kMinPasswordChars, or the store's failure. The
/// demo account (EnsureDemoAccount) is not held to that length.
vorn::Result<NewAccountKeys> CreateAccount(Store& store,
                                           const std::string& email,
                                           const std::string& password,
                                           bool admin);

/// Adds a fresh key pair to account `uid`, dated `now` (seconds). The
/// secret key is in the result only: nothing shows it again. Errors: no
/// such account, or the store's failure.
vorn::Result<NewAccountKeys> CreateKey(Store& store, uint32_t uid, int64_t now);

}  // namespace vorn::local
