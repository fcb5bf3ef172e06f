// Helpers that many commands share: argument checks, the hub client of a
// command, and the error of a refused hub request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/run_context.h"
#include "commands/errdef.h"
#include "commands/hub_conn.h"
#include "commands/session.h"
#include "hub/vornhub.h"
#include "log/xlog.h"

namespace vorn::commands {

/// Code -3 "Missing vorn app name, ..." when `args` is empty.
vorn::Error RequireAppName(const std::vector<std::string>& args);
/// RequireAppName, and code -3 "More than one vorn apps provided, ..." when
/// `args` holds more than one word.
vorn::Error RequireOneApp(const std::vector<std::string>& args);

/// RequireAppName and RequireOneApp as the checks of a body (BindBody).
vorn::Error CheckAppName(const CommandEnv& env,
                         const std::vector<std::string>& args);
vorn::Error CheckOneApp(const CommandEnv& env,
                        const std::vector<std::string>& args);

/// The hub client over a command's connection.
hub::Client HubClient(const HubConn& conn);

/// Writes `text` on the run's standard error at once, as one line of the
/// standard logger's form (the run's zone and clock): for a notice that does
/// not end the run. The caller makes outside text in it safe to show.
void Notice(const cli::RunContext& ctx, std::string_view text);

/// The code -2 error of a failed hub call: `prefix` followed by the hub's
/// text translated for `kind`, with the request id of `xl`.
vorn::Error HubError(const log::xlog::Logger& xl, const std::string& prefix,
                     const vorn::Error& err, VornCMD kind);

}  // namespace vorn::commands
