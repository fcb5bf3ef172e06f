/*
 * Works out from the global flags and the run's variables which service table a command uses, and
 * opens the connection to one service in it. NamedHostsFile settles the hosts file, HostTableOf
 * the kind of table, and EnvOfFlags builds the environment from both. GetVornEnv adds the key pair
 * of the variables, and the result goes to ConnectService, which installs the credential and
 * returns a base URL with a client. The ConsoleAddress functions apply the same choice of table to
 * the address shown in messages. Variables and relative paths are taken from the run's own
 * objects, not from the process.
 */
#include "commands/hub_conn.h"

#include <map>
#include <string>
#include <utility>

#include "commands/errdef.h"
#include "commands/prompt.h"
#include "settings/settings.h"

namespace vorn::commands {
namespace {

// The hosts file the run names: --config's, else kConfigVar's; "" for none.
std::string NamedHostsFile(const GlobalFlags& globals,
                           const vorn::Environ& environ) {
  // An empty --config counts as not given, so the variable still applies.
  std::string hosts_file = globals.hosts_config_file;
  if (hosts_file.empty()) hosts_file = environ.GetOrEmpty(kConfigVar);
  return hosts_file;
}

// Its path, a relative name taken from the run's working folder, which is
// not always the process's (a run in-process has its own).
std::string HostsFileOf(const GlobalFlags& globals,
                        const vorn::Environ& environ,
                        const vorn::WorkingFolder& folder) {
  const std::string named = NamedHostsFile(globals, environ);
  // An empty name is passed through unresolved, because callers read an empty result as "no hosts
  // file".
  return named.empty() ? named : folder.Resolve(named);
}

}  // namespace

vorn::Result<env::Env> EnvOfFlags(const std::string& app,
                                  const GlobalFlags& globals,
                                  http::RunServices& services,
                                  const vorn::WorkingFolder& folder) {
  const vorn::Environ& environ = services.environ();
  // An unset HOME becomes an empty string here and is passed on without an error.
  std::string home = environ.GetOrEmpty("HOME");
  // HostTableOf is the one place that ranks the flags, so this switch and callers that ask for the
  // table agree. The production case leaves the switch for the final return, which gives the
  // function a result on each path.
  switch (HostTableOf(globals, environ)) {
    case HostTable::kHostsFile:
      return env::NewEnv(app, std::move(home), env::kModeHostsFile, services,
                         HostsFileOf(globals, environ, folder));
    case HostTable::kLocal:
      return env::NewEnv(app, std::move(home), env::kModeLocal, services);
    case HostTable::kProduction:
      break;
  }
  return env::NewEnv(app, std::move(home), env::kModeProduction, services);
}

// Looks at the name alone, not at whether the file exists or can be read. With --local and
// VORNADM_CONFIG=my.hosts the answer is kHostsFile, and a missing file shows up later, when it is
// loaded.
HostTable HostTableOf(const GlobalFlags& globals,
                      const vorn::Environ& environ) {
  if (!NamedHostsFile(globals, environ).empty()) return HostTable::kHostsFile;
  return globals.local ? HostTable::kLocal : HostTable::kProduction;
}

vorn::Result<std::optional<auth::digest::Mac>> KeysFromEnvironment(
    const vorn::Environ& environ) {
  // Trimming comes before the emptiness tests, so a variable holding just blanks counts as unset,
  // and a stray line break at the end of a key does not reach the signature.
  const std::string access_key = TrimSpace(environ.GetOrEmpty(kAccessKeyVar));
  const std::string secret_key = TrimSpace(environ.GetOrEmpty(kSecretKeyVar));
  if (access_key.empty() && secret_key.empty()) {
    // Success without a pair: the result is ok and holds nullopt, which leaves the stored
    // credential in use.
    return std::optional<auth::digest::Mac>();
  }
  // Falling back to the stored credential here would sign with an account
  // the job never meant to use.
  if (access_key.empty() || secret_key.empty()) {
    // Exactly one key is empty at this point, so testing one of them settles both names. With the
    // access key alone set, the message begins "VORNADM_ACCESS_KEY is set but VORNADM_SECRET_KEY
    // is not". It names the variables and leaves out their values.
    const char* set = access_key.empty() ? kSecretKeyVar : kAccessKeyVar;
    const char* missing = access_key.empty() ? kAccessKeyVar : kSecretKeyVar;
    return NewVornCliError(
        "", kErrCodeLocal,
        std::string(set) + " is set but " + missing +
            " is not: set both to sign with that key pair, or neither to "
            "use the stored credential.");
  }
  return std::optional<auth::digest::Mac>(
      auth::digest::Mac{access_key, secret_key});
}

vorn::Result<env::Env> GetVornEnv(const std::string& app,
                                  const GlobalFlags& globals,
                                  http::RunServices& services,
                                  const vorn::WorkingFolder& folder) {
  // Checked before EnvOfFlags so that half a pair is reported even when the hosts file is bad as
  // well.
  vorn::Result<std::optional<auth::digest::Mac>> keys =
      KeysFromEnvironment(services.environ());
  if (!keys.ok()) return keys.err;
  vorn::Result<env::Env> env = EnvOfFlags(app, globals, services, folder);
  // Keys is filled on success alone; a failed environment goes back with its own error. Without a
  // pair this stores nullopt.
  if (env.ok()) env.value.Keys = std::move(keys.value);
  return env;
}

std::string ConsoleAddress(const GlobalFlags& globals,
                           const vorn::Environ& environ,
                           const vorn::WorkingFolder& folder) {
  // Stays empty for production and for a hosts file that fails to load; both then end at the
  // built-in address below.
  std::map<std::string, std::string> vars;
  const std::string hosts_file = HostsFileOf(globals, environ, folder);
  if (!hosts_file.empty()) {
    vorn::Result<std::map<std::string, std::string>> loaded =
        env::LoadHostsFile(hosts_file);
    if (loaded.ok()) vars = std::move(loaded.value);
  } else if (globals.local) {
    // Reached when no hosts file is named, the same ranking as in HostTableOf; the two have to
    // stay in step.
    vars = env::BuiltInHosts(env::kModeLocal);
  }
  auto console = vars.find(env::kConsoleKey);
  return console != vars.end() ? console->second : settings::WebConsole();
}

// `table` must be the one `env` was built from, since nothing here compares them. For production
// the built-in address is returned without a look at Vars, even if they hold a console entry.
std::string ConsoleAddress(const env::Env& env, HostTable table) {
  if (table == HostTable::kProduction) return settings::WebConsole();
  auto console = env.Vars.find(env::kConsoleKey);
  return console != env.Vars.end() ? console->second : settings::WebConsole();
}

HubConn ConnectService(env::Env& env, std::string_view key,
                       const std::string& missing, CredentialCheck check) {
  HubConn conn;
  // A default client goes in first so that the early error returns also hand back a non-null
  // pointer.
  conn.client = std::make_shared<http::Client>();
  // This iterator is kept across TryLogin, which receives the same `env`, and is read again for
  // the host, so nothing in between may remove the entry from Vars.
  auto host = env.Vars.find(std::string(key));
  // Without the service no credential is looked at, unless `check` asks
  // for the credential first.
  const bool found = host != env.Vars.end();
  // With the service present, the login runs under either setting. With it absent, kBeforeLookup
  // still runs it, so a missing credential is reported first, while kAfterLookup skips it and
  // reports the missing service.
  if (check == CredentialCheck::kBeforeLookup || found) {
    if (vorn::Error err = env::TryLogin(env)) {
      conn.err = std::move(err);
      return conn;
    }
  }
  if (!found) {
    conn.err = NewVornCliError("", kErrCodeLocal, missing);
    return conn;
  }
  conn.host = host->second;
  // Built after TryLogin because that call installs the credential into `env`; a client made from
  // env.Transport earlier could miss it. This replaces the placeholder client set at the top.
  conn.client = std::make_shared<http::Client>(env.Transport, env.Run);
  return conn;
}

}  // namespace vorn::commands
