// What every command body starts from: one way to bind a body to its
// command record, and one call that opens the hub session (request logger,
// connection, hub client) that most bodies need.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "cli/run_context.h"
#include "commands/flags.h"
#include "commands/hub_conn.h"
#include "hub/vornhub.h"
#include "log/xlog.h"

namespace vorn::commands {

/// What a command body receives besides its arguments: the global flags and
/// the run's context (its only streams, environment and clock). Both are
/// borrowed for the run.
struct CommandEnv {
  const GlobalFlags& globals;
  cli::RunContext& ctx;

  std::ostream& out() const { return ctx.out; }
};

using CommandBody = std::function<vorn::Error(
    const CommandEnv& env, const std::vector<std::string>& args)>;

/// Makes `body` the run function of `cmd`. `globals` must outlive the tree.
void BindBody(cli::Command& cmd, const GlobalFlags& globals, CommandBody body);

/// BindBody for a body that also reads the command's own flags, parsed into
/// `opts` (shared with the flag definitions) before the body runs.
template <class Options>
void BindBody(cli::Command& cmd, const GlobalFlags& globals,
              std::shared_ptr<Options> opts,
              vorn::Error (*body)(const Options&, const CommandEnv&,
                                  const std::vector<std::string>&)) {
  BindBody(cmd, globals,
           [opts = std::move(opts), body](
               const CommandEnv& env, const std::vector<std::string>& args) {
             return body(*opts, env, args);
           });
}

/// The service a session talks to: its host-table key, the code -1 text of
/// a table without it, and when the credential is looked at.
struct SessionService {
  std::string_view key;
  const char* missing;
  CredentialCheck check;
};
/// The hub, which every hub command talks to: without it in the table no
/// credential is looked at.
inline constexpr SessionService kHubService{
    env::kHubKey, "vornhub service not found!", CredentialCheck::kAfterLookup};
/// The log service: without a credential nothing is asked of it, even when
/// the table does not name it.
inline constexpr SessionService kLogService{
    env::kLogKey, "vorn service not found!", CredentialCheck::kBeforeLookup};

/// One command's session with the services, owned by the command for its
/// run: the environment is kept, so that a command reaches the table's
/// other services (the upload endpoint) without building it again.
struct Session {
  /// The host table and the installed credential of the global flags.
  env::Env env;
  /// Which table `env` holds.
  HostTable table = HostTable::kProduction;
  /// The run's request logger; its id travels with every request.
  log::xlog::Logger xl = log::xlog::NewDummy();
  /// The connection to the service the session was opened for.
  HubConn conn;
  /// The hub client over `conn`.
  hub::Client hub;
};

/// Builds the environment for "xvorn" from the global flags and the run's
/// variables (GetVornEnv), installs the stored credential and connects to
/// `service` (ConnectService). The error is the first of: a half key pair,
/// an unreadable hosts file, a missing service or a missing credential (in
/// the order `service.check` gives those two).
vorn::Result<Session> OpenSession(const CommandEnv& env,
                                  const SessionService& service = kHubService);

}  // namespace vorn::commands
