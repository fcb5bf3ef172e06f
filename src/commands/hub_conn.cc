#include "commands/hub_conn.h"

#include <utility>

#include "commands/errdef.h"

namespace vornadm {

shutil::Env GetVornEnv(const std::string& app, const GlobalFlags& globals) {
  if (!globals.hosts_config_file.empty()) {
    return shutil::NewEnv(app, shutil::kModeHostsFile,
                          globals.hosts_config_file);
  }
  if (globals.local) return shutil::NewEnv(app, shutil::kModeLocal);
  return shutil::NewEnv(app, shutil::kModeProduction);
}

HubConn obtainReqClient(const GlobalFlags& globals) {
  shutil::Env env = GetVornEnv("xvorn", globals);
  HubConn conn;
  auto hub = env.Vars.find(shutil::kHubKey);
  if (hub == env.Vars.end()) {
    conn.client = std::make_shared<http::Client>();
    conn.err = NewVornCliError("", kErrCodeLocal, "vornhub service not found!");
    return conn;
  }
  shutil::TryLogin(env);
  conn.host = hub->second;
  conn.client = std::make_shared<http::Client>(env.Transport);
  return conn;
}

}  // namespace vornadm
