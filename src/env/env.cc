#include "env/env.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <source_location>
#include <utility>

#include "auth/store.h"
#include "base/os.h"
#include "json/mapper.h"
#include "json/parse.h"
#include "settings/settings.h"

namespace vorn::env {
namespace {

using vorn::OsError;

// The host tables. Production comes from the build's settings, the local one
// from the table that vorn-local serves; the others are fixed addresses.
struct SettingHost {
  const char* key;
  std::string (*url)();
};
struct FixedHost {
  const char* key;
  const char* url;
};

const SettingHost kProductionHosts[] = {
    {kAccKey, settings::ProductionAccHost},
    {kHubKey, settings::ProductionHubHost},
    {kLogKey, settings::ProductionLogHost},
    {kUpKey, settings::ProductionUpHost},
};

// Deployments that only issue tokens and take uploads; no hub, no logs.
constexpr FixedHost kStagingHosts[] = {
    {kAccKey, "https://acc.staging.brenvik.example"},
    {kUpKey, "http://up.staging.brenvik.example"},
};
constexpr FixedHost kTestingHosts[] = {
    {kAccKey, "https://acc.testing.brenvik.example"},
    {kUpKey, "http://up.testing.brenvik.example"},
};
constexpr FixedHost kDevHosts[] = {
    {kAccKey, "http://acc.dev.brenvik.example"},
    {kUpKey, "http://up.dev.brenvik.example"},
};

template <size_t N>
std::map<std::string, std::string> TableOf(const FixedHost (&rows)[N]) {
  std::map<std::string, std::string> vars;
  for (const FixedHost& row : rows) vars[row.key] = row.url;
  return vars;
}

// How a failed login ends the run: the reason on standard output, then
// status 255.
vorn::Error LoginFailure(const std::string& line,
                         const std::string& note = "") {
  return vorn::Error::Make<vorn::ExitError>(
      255, line + '\n', vorn::ExitError::Form::kStdout,
      std::source_location::current(), note);
}

// "<path>: not valid JSON at line L, column C: <what is wrong>" for the
// parser's text `what`, so that a user finds the place in an editor: the
// place of the byte at which the parser gave up (the end of the token that
// did not fit), lines and columns counted from 1. The parser's tag and
// wording around the place are left out.
vorn::Error NotValidJson(const std::string& path, const std::string& what) {
  static constexpr std::string_view kAt = "parse error at line ";
  const std::string reason = vorn::json::ReasonOf(what);
  const size_t at = reason.find(kAt);
  const size_t colon = reason.find(": ", at);
  if (at == std::string::npos || colon == std::string::npos) {
    return vorn::Error::Msg(path + ": not valid JSON: " + reason);
  }
  return vorn::Error::Msg(
      path + ": not valid JSON at line " +
      reason.substr(at + kAt.size(), colon - at - kAt.size()) +
      reason.substr(colon));
}

}  // namespace

std::shared_ptr<auth::oauth::Transport> NewOAuth(
    const std::map<std::string, std::string>& vars,
    const vorn::Environ& environ, http::RoundTripperPtr inner) {
  return std::make_shared<auth::oauth::Transport>(
      std::make_shared<auth::oauth::Config>(ClientConfig(vars, environ)),
      std::move(inner));
}

std::map<std::string, std::string> BuiltInHosts(int mode) {
  switch (mode) {
    case kModeLocal:
      return settings::LocalHosts();
    case 3:
      return TableOf(kStagingHosts);
    case 4:
      return TableOf(kTestingHosts);
    case 5:
      return TableOf(kDevHosts);
    default: {
      std::map<std::string, std::string> vars;
      for (const SettingHost& row : kProductionHosts) vars[row.key] = row.url();
      return vars;
    }
  }
}

vorn::Result<std::map<std::string, std::string>> LoadHostsFile(
    const std::string& path) {
  vorn::Result<std::string> data = vorn::ReadSmallFile(path);
  if (!data.ok()) return data.err;
  vorn::Result<nlohmann::json> parsed = vorn::json::Parse(data.value);
  if (!parsed.ok()) return NotValidJson(path, parsed.err.Text());
  const nlohmann::json& doc = parsed.value;
  if (!doc.is_object()) {
    return vorn::Error::Msg(std::string("cannot decode ") + doc.type_name() +
                            " into a host table: want a JSON object");
  }
  std::map<std::string, std::string> vars;
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_string()) {
      return vorn::Error::Msg("cannot decode " +
                              std::string(value.type_name()) + " of member \"" +
                              key + "\" into a base URL: want a string");
    }
    vars[key] = value.get<std::string>();
  }
  return vars;
}

auth::oauth::Config ClientConfig(const std::map<std::string, std::string>& vars,
                                 const vorn::Environ& environ) {
  auth::oauth::Config config;
  config.ClientId = settings::ClientId(environ);
  config.ClientSecret = settings::ClientSecret(environ);
  config.Scope = "Scope";
  config.AuthURL = "<AuthURL>";
  auto acc = vars.find(kAccKey);
  config.TokenURL =
      (acc == vars.end() ? std::string() : acc->second) + "/oauth2/token";
  config.RedirectURL = "<RedirectURL>";
  return config;
}

vorn::Result<Env> NewEnv(std::string app, std::string home, int mode,
                         http::RunServices& services,
                         const std::string& hosts_file) {
  Env env;
  env.App = std::move(app);
  env.Home = std::move(home);
  env.Base = services.Transport();
  env.Run = services.control();
  if (mode == kModeHostsFile) {
    auto loaded = LoadHostsFile(hosts_file);
    if (!loaded.ok()) {
      return vorn::Error::Make<vorn::ExitError>(
          1, loaded.err.Text(), vorn::ExitError::Form::kFatalLogLine,
          std::source_location::current());
    }
    env.Vars = std::move(loaded.value);
  } else {
    env.Vars = BuiltInHosts(mode);
  }
  env.OAuth = NewOAuth(env.Vars, services.environ(), env.Base);
  return env;
}

std::string loginType(std::string_view user) {
  if (user.find('@') != std::string_view::npos || user == "mivotest" ||
      user == "root") {
    return kBearAuth;
  }
  return kDigestAuth;
}

vorn::Error Login(const std::vector<std::string>& words, Env& env) {
  const std::string user = words.size() > 1 ? words[1] : std::string();
  const std::string secret = words.size() > 2 ? words[2] : std::string();

  if (loginType(user) == kBearAuth) {
    if (!env.OAuth) {
      env.OAuth = NewOAuth(env.Vars, vorn::Environ::Of({}), env.Base);
    }
    auth::oauth::TokenResult got =
        auth::oauth::ExchangeByPassword(*env.OAuth, user, secret);
    // Only a reply that brought a token is a login (updateToken says so);
    // the error and the token are checked too, so that no future code path
    // can store an empty credential.
    if (got.code != 200 || got.err || got.token.AccessToken.empty()) {
      return LoginFailure(
          "LoginByPassword failed: " + std::to_string(got.code) + " - " +
          auth::creds::Detail(got.err));
    }
    if (vorn::Error err =
            auth::creds::SaveToken(env.Home, got.token, env.App)) {
      return LoginFailure("LoginByPassword failed: " + auth::creds::Detail(err),
                          auth::creds::FolderProblem(env.Home, env.App));
    }
    // A leftover key pair would never be used again; the token wins.
    (void)auth::creds::RemoveDigestAuth(env.Home, env.App);
    return vorn::Error();
  }

  if (vorn::Error err =
          auth::creds::SaveDigestAuth(env.Home, user, secret, env.App)) {
    return LoginFailure("LoginByAccessKey failed: " + auth::creds::Detail(err),
                        auth::creds::FolderProblem(env.Home, env.App));
  }
  // A stored token would shadow the new keys in TryLogin.
  (void)auth::creds::RemoveToken(env.Home, env.App);
  return vorn::Error();
}

vorn::Error TryLogin(Env& env) {
  if (env.Keys) {
    // The same signing transport a key login leads to, without the file.
    env.Transport =
        std::make_shared<auth::digest::Transport>(*env.Keys, env.Base);
    return vorn::Error();
  }
  vorn::Result<auth::oauth::Token> token =
      auth::creds::LoadToken(env.Home, env.App);
  if (token.ok()) {
    if (!env.OAuth) {
      env.OAuth = NewOAuth(env.Vars, vorn::Environ::Of({}), env.Base);
    }
    env.OAuth->Token = std::move(token.value);
    env.Transport = env.OAuth;
    return vorn::Error();
  }
  vorn::Result<http::RoundTripperPtr> keys =
      auth::creds::LoadDigestAuth(env.Home, env.App, env.Base);
  if (keys.ok()) {
    env.Transport = std::move(keys.value);
    return vorn::Error();
  }
  return vorn::Error::Make<vorn::ExitError>(
      255,
      "Error: " + auth::creds::Detail(keys.err) +
          ".\nPlease login first to execute this command!\n",
      vorn::ExitError::Form::kStdout, std::source_location::current(),
      // "login first" cannot help when no login could store anything.
      auth::creds::FolderProblem(env.Home, env.App));
}

}  // namespace vorn::env
