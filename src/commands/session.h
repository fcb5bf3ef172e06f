// What every command body starts from: the session with the services
// (request logger, service environment, connection, hub client), opened in
// one place, and one way to bind a body to its command record, which opens
// the hub session for the commands whose table row asks for it.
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
#include "http/run_services.h"
#include "hub/vornhub.h"
#include "log/xlog.h"

namespace vorn::commands {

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

/// What a command body receives besides its arguments: the global flags,
/// the run's context (its only streams, environment and clock) and the
/// run's services (its transports, cancel flag and deadline), all borrowed
/// for the run, and the hub session of a command whose row in kSubcommands
/// needs one.
struct CommandEnv {
  const GlobalFlags& globals;
  cli::RunContext& ctx;
  http::RunServices& services;
  /// Open when the command's row needs a hub session (never null then, and
  /// owned by the run); null for every other command.
  Session* session = nullptr;

  std::ostream& out() const { return ctx.out; }
};

/// Builds the environment for "xvorn" from the global flags and the run's
/// variables (GetVornEnv), installs the stored credential and connects to
/// `service` (ConnectService). The error is the first of: a half key pair,
/// an unreadable hosts file, a missing service or a missing credential (in
/// the order `service.check` gives those two).
vorn::Result<Session> OpenSession(const CommandEnv& env,
                                  const SessionService& service = kHubService);

/// A body, or the checks that run before the hub session is opened (the
/// positional words, the flags, questions to the user): a command line
/// that can never succeed is refused before any credential is looked at.
using CommandBody = std::function<vorn::Error(
    const CommandEnv& env, const std::vector<std::string>& args)>;

/// Makes `check` then `body` the run function of `cmd` (`check` may be
/// empty). When the row of `cmd` in kSubcommands needs a hub session, it is
/// opened between the two and its error ends the run. `globals` must
/// outlive the tree.
void BindBody(cli::Command& cmd, const GlobalFlags& globals, CommandBody check,
              CommandBody body);

/// BindBody without checks.
inline void BindBody(cli::Command& cmd, const GlobalFlags& globals,
                     CommandBody body) {
  BindBody(cmd, globals, CommandBody(), std::move(body));
}

/// BindBody for a body that also reads the command's own flags, parsed into
/// `opts` (shared with the flag definitions) before it runs; `check` may be
/// empty.
template <class Options>
void BindBody(cli::Command& cmd, const GlobalFlags& globals,
              std::shared_ptr<Options> opts, CommandBody check,
              vorn::Error (*body)(const Options&, const CommandEnv&,
                                  const std::vector<std::string>&)) {
  BindBody(cmd, globals, std::move(check),
           [opts = std::move(opts), body](
               const CommandEnv& env, const std::vector<std::string>& args) {
             return body(*opts, env, args);
           });
}

/// The same with a check that reads the flags too.
template <class Options>
void BindBody(cli::Command& cmd, const GlobalFlags& globals,
              std::shared_ptr<Options> opts,
              vorn::Error (*check)(const Options&, const CommandEnv&,
                                   const std::vector<std::string>&),
              vorn::Error (*body)(const Options&, const CommandEnv&,
                                  const std::vector<std::string>&)) {
  CommandBody bound = [opts, check](const CommandEnv& env,
                                    const std::vector<std::string>& args) {
    return check(*opts, env, args);
  };
  BindBody(cmd, globals, std::move(opts), std::move(bound), body);
}

/// The same without checks.
template <class Options>
void BindBody(cli::Command& cmd, const GlobalFlags& globals,
              std::shared_ptr<Options> opts,
              vorn::Error (*body)(const Options&, const CommandEnv&,
                                  const std::vector<std::string>&)) {
  BindBody(cmd, globals, std::move(opts), CommandBody(), body);
}

}  // namespace vorn::commands
