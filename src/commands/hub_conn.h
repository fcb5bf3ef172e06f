// The hub connection of one command: the service environment chosen by the
// global flags, with the stored credential installed.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "commands/flags.h"
#include "env/env.h"
#include "http/http.h"

namespace vornadm {

/// The environment the global flags choose: the --config hosts file when
/// one is named (it wins over --local), else the loopback table with
/// --local, else production. Ends the process when the hosts file cannot be
/// read or decoded.
shutil::Env GetVornEnv(const std::string& app, const GlobalFlags& globals);

/// What a hub command talks through. Requests go to host + prefix + path.
struct HubConn {
  std::string host;    // the `vornhub` base URL
  std::string prefix;  // always empty today
  /// Never null; on success it authenticates every request with the stored
  /// credential. Shares the transports of the command's environment.
  std::shared_ptr<http::Client> client;
  /// Code -1 "vornhub service not found!" when the host table has no hub.
  vorn::Error err;
};

/// Builds the environment for "xvorn" and, when it names a hub, installs
/// the stored credential (ending the process with the login-first message
/// when there is none). Without a hub no credential is looked at.
HubConn obtainReqClient(const GlobalFlags& globals);

}  // namespace vornadm
