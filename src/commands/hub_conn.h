// The service connection of one command: the service environment chosen by
// the global flags, with the stored credential installed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/digest.h"
#include "base/environ.h"
#include "base/error.h"
#include "base/working_folder.h"
#include "commands/flags.h"
#include "env/env.h"
#include "http/http.h"
#include "http/run_services.h"

namespace vorn::commands {

/// The variables that hand a run a key pair instead of the stored
/// credential, as CI jobs do.
inline constexpr char kAccessKeyVar[] = "VORNADM_ACCESS_KEY";
inline constexpr char kSecretKeyVar[] = "VORNADM_SECRET_KEY";
/// The hosts file when --config names none.
inline constexpr char kConfigVar[] = "VORNADM_CONFIG";

/// The key pair of kAccessKeyVar and kSecretKeyVar in `environ`, each
/// without surrounding white space (as login takes keys from its flags): the
/// pair when both are non-empty, nullopt when both are empty or unset, and
/// a VornCliError code -1 naming the missing variable when only one is set.
vorn::Result<std::optional<auth::digest::Mac>> KeysFromEnvironment(
    const vorn::Environ& environ);

/// The environment GetVornEnv builds, without looking at the key pair of the
/// environment (Keys stays empty, a half pair is no error): for `login`,
/// which never signs with it.
vorn::Result<env::Env> EnvOfFlags(const std::string& app,
                                  const GlobalFlags& globals,
                                  http::RunServices& services,
                                  const vorn::WorkingFolder& folder);

/// The environment the global flags choose: the hosts file of --config,
/// else of kConfigVar in `environ`, when one is named (it wins over
/// --local; a relative name is taken from `folder`, the run's working
/// folder), else the loopback table with --local, else production.
/// Credentials live below HOME of the run's variables (those of
/// `services`), unless KeysFromEnvironment gives a pair, which goes into
/// Keys; requests go through the transports of `services`. A half pair is its
/// error, before any file is read; a hosts file that cannot be read or decoded
/// gives the ExitError of env::NewEnv.
vorn::Result<env::Env> GetVornEnv(const std::string& app,
                                  const GlobalFlags& globals,
                                  http::RunServices& services,
                                  const vorn::WorkingFolder& folder);

/// Which host table GetVornEnv fills for the same flags and variables.
enum class HostTable {
  kProduction,  // the built-in production table
  kLocal,       // the loopback table of --local
  kHostsFile,   // the user's own hosts file (--config or kConfigVar)
};
HostTable HostTableOf(const GlobalFlags& globals, const vorn::Environ& environ);

/// The web console that the tool's messages name: the kConsoleKey member of
/// the host table the global flags choose (a hosts file that names one, or
/// the loopback table of --local), else the built-in settings::WebConsole().
/// A hosts file that cannot be read or decoded counts as naming none: its
/// error is the command's own to report where it uses the file.
std::string ConsoleAddress(const GlobalFlags& globals,
                           const vorn::Environ& environ,
                           const vorn::WorkingFolder& folder);
/// The same for an environment already built, from `table`: its
/// kConsoleKey member unless it is the production table.
std::string ConsoleAddress(const env::Env& env, HostTable table);

/// What a command talks through. Requests go to host + prefix + path.
struct HubConn {
  std::string host;    // the service's base URL
  std::string prefix;  // always empty today
  /// Never null; on success it authenticates every request with the stored
  /// credential. Shares the transports of the command's environment.
  std::shared_ptr<http::Client> client;
  /// Code -1 "<service> service not found!" when the host table lacks the
  /// service, or the ExitError of a missing credential or hosts file.
  vorn::Error err;
};

/// When the stored credential is looked at, relative to looking up the
/// service: the order decides which failure a user sees when both apply.
enum class CredentialCheck {
  kAfterLookup,   // a table without the service needs no credential
  kBeforeLookup,  // no credential, no request at all
};

/// The connection to service `key` of `env`: its base URL and a client that
/// authenticates with the stored credential (installed into `env`).
/// `missing` is the code -1 text for a table without the service.
HubConn ConnectService(env::Env& env, std::string_view key,
                       const std::string& missing, CredentialCheck check);

}  // namespace vorn::commands
