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

/// A hub command's session. `err` is the connection's error; when it is
/// set, nothing else may be used.
struct HubSession {
  log::xlog::Logger xl = log::xlog::NewDummy();
  HubConn conn;
  hub::Client hub;
  vorn::Error err;
};

/// The request logger, the hub connection of the global flags with the
/// stored credential, and the hub client over it. The errors are those of
/// obtainReqClient.
HubSession OpenHubSession(const CommandEnv& env);

}  // namespace vorn::commands
