// The service environment of one command: which base URL serves which
// service, the OAuth client configuration of the tool, and, once a stored
// credential is installed, the round tripper that authenticates requests.
// Also the login flow that stores a credential and the step that loads it.
//
// Three outcomes here end the run with a status of their own, as the tool's
// contract with its users asks: an unreadable hosts file (a fatal line of
// the standard logger, exit status 1), a failed login and a missing
// credential (a message on standard output, exit status 255). They come back
// as a vorn::ExitError for the entry point to write; nothing here ends the
// process or writes to a stream.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/digest.h"
#include "auth/oauth.h"
#include "base/environ.h"
#include "base/error.h"
#include "http/http.h"
#include "http/run_services.h"
#include "settings/local_hosts.h"

namespace vorn::env {

/// Host modes of NewEnv.
inline constexpr int kModeProduction = 1;  // also any value not listed
inline constexpr int kModeLocal = 2;       // the services on the loopback
inline constexpr int kModeHostsFile = 6;   // a hosts file of the user's own
// Modes 3 to 5 are other deployments; they name only `acc` and `up`.

/// Host-table keys the tool reads (shared with vorn-local).
using settings::kAccKey;
using settings::kHubKey;
using settings::kLogKey;
using settings::kUpKey;
/// The web console a host table may name (not a service the tool calls).
using settings::kConsoleKey;

/// Everything one command needs to reach the services. Owned by the command
/// for the length of its run.
struct Env {
  /// Name under which credentials are stored; the tool uses "xvorn".
  std::string App;
  /// The HOME below which the credential store lives ("" when unset).
  std::string Home;
  /// Service key to base URL, without a trailing slash.
  std::map<std::string, std::string> Vars;
  /// Authenticates every request; null until TryLogin installs it (then
  /// either OAuth itself or an access-key signing transport).
  http::RoundTripperPtr Transport;
  /// Never null after NewEnv: the tool's client configuration, the default
  /// HTTP transport inside, and after TryLogin the stored token.
  std::shared_ptr<auth::oauth::Transport> OAuth;
  /// The run's transport below the credential, and the run's cancel flag
  /// and deadline, which every client of this environment stamps.
  http::RoundTripperPtr Base;
  http::RunControlPtr Run;
  /// A key pair the run was handed from outside the store (the command
  /// layer takes it from the environment). When set, TryLogin signs with it
  /// and neither reads nor creates anything below Home; Login ignores it.
  std::optional<auth::digest::Mac> Keys;
};

/// The built-in host table of `mode` (1 to 5; any other value gives the
/// production table).
std::map<std::string, std::string> BuiltInHosts(int mode);

/// Reads a hosts file: a JSON object whose members are all strings, in a
/// regular file of at most 1 MiB (vorn::ReadSmallFile: a FIFO or a device
/// fails at once, unread). The error is the reading error ("open <path>: no
/// such file or directory", "open <path>: not a regular file", "read
/// <path>: larger than 1 MiB") or the decoder's text.
vorn::Result<std::map<std::string, std::string>> LoadHostsFile(
    const std::string& path);

/// The OAuth client configuration for a host table: the tool's client id
/// and secret (settings of `environ`), and Vars["acc"] + "/oauth2/token" as
/// token endpoint.
auth::oauth::Config ClientConfig(const std::map<std::string, std::string>& vars,
                                 const vorn::Environ& environ);

/// An OAuth transport with ClientConfig(vars, environ), no token, and
/// `inner` (the run's transport) inside.
std::shared_ptr<auth::oauth::Transport> NewOAuth(
    const std::map<std::string, std::string>& vars,
    const vorn::Environ& environ, http::RoundTripperPtr inner);

/// A fresh environment for `app` with its credentials below `home`, sending
/// through the transport of `services` under its cancel flag and deadline
/// (`services` must outlive the environment). In
/// kModeHostsFile the table comes from `hosts_file` (ignored in the other
/// modes); when that file cannot be read or decoded, the error is an
/// ExitError of status 1 whose text (the reading or decoding error) is to be
/// written as a fatal log line.
vorn::Result<Env> NewEnv(std::string app, std::string home, int mode,
                         http::RunServices& services,
                         const std::string& hosts_file = "");

/// "Bear Auth" for a user name that is an account (contains "@", or is
/// "mivotest" or "root"), else "Digest Auth" (an access key).
inline constexpr char kBearAuth[] = "Bear Auth";
inline constexpr char kDigestAuth[] = "Digest Auth";
std::string loginType(std::string_view user);

/// Stores the credential of words = {"login", user, secret}: an account
/// login exchanges the password for a token at the token endpoint and keeps
/// the token (dropping stored keys); a key login keeps the key pair without
/// any request (dropping a stored token). Any failure is an ExitError of
/// status 255 whose text, the reason and a line break, belongs on standard
/// output.
vorn::Error Login(const std::vector<std::string>& words, Env& env);

/// Installs the credential: env.Keys when set (the store is not looked at),
/// else the stored token when its file loads, else the stored key pair. Without
/// either the error is an ExitError of status 255 holding the login-first
/// message for standard output. The token is not checked here; an expired one
/// is renewed by the first request.
vorn::Error TryLogin(Env& env);

}  // namespace vorn::env
