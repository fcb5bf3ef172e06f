#include "commands/hub_conn.h"

#include <utility>

#include "commands/errdef.h"

namespace vornadm {

vorn::Result<shutil::Env> GetVornEnv(const std::string& app,
                                     const GlobalFlags& globals,
                                     const vorn::Environ& environ) {
  std::string home = environ.GetOrEmpty("HOME");
  if (!globals.hosts_config_file.empty()) {
    return shutil::NewEnv(app, std::move(home), shutil::kModeHostsFile,
                          globals.hosts_config_file);
  }
  if (globals.local) {
    return shutil::NewEnv(app, std::move(home), shutil::kModeLocal);
  }
  return shutil::NewEnv(app, std::move(home), shutil::kModeProduction);
}

HubConn ConnectService(shutil::Env& env, std::string_view key,
                       const std::string& missing, CredentialCheck check) {
  HubConn conn;
  conn.client = std::make_shared<http::Client>();
  if (check == CredentialCheck::kBeforeLookup) {
    if (vorn::Error err = shutil::TryLogin(env)) {
      conn.err = std::move(err);
      return conn;
    }
  }
  auto host = env.Vars.find(std::string(key));
  if (host == env.Vars.end()) {
    conn.err = NewVornCliError("", kErrCodeLocal, missing);
    return conn;
  }
  if (check == CredentialCheck::kAfterLookup) {
    if (vorn::Error err = shutil::TryLogin(env)) {
      conn.err = std::move(err);
      return conn;
    }
  }
  conn.host = host->second;
  conn.client = std::make_shared<http::Client>(env.Transport);
  return conn;
}

HubConn obtainReqClient(const GlobalFlags& globals,
                        const vorn::Environ& environ) {
  vorn::Result<shutil::Env> env = GetVornEnv("xvorn", globals, environ);
  if (!env.ok()) {
    HubConn conn;
    conn.client = std::make_shared<http::Client>();
    conn.err = env.err;
    return conn;
  }
  return ConnectService(env.value, shutil::kHubKey,
                        "vornhub service not found!",
                        CredentialCheck::kAfterLookup);
}

}  // namespace vornadm
