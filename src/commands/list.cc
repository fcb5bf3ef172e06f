// `vornadm list`: the names of the user's applications, one per line.
#include <memory>
#include <string>
#include <vector>

#include "base/shown_text.h"
#include "cli/command.h"
#include "commands/errdef.h"
#include "commands/hub_conn.h"
#include "commands/output.h"
#include "commands/session.h"
#include "commands/subcommands.h"
#include "commands/utils.h"
#include "log/xlog.h"

namespace vorn::commands {
namespace {

// Positional words are accepted and ignored.
vorn::Error runListCmd(const CommandEnv& env,
                       const std::vector<std::string>& /*args*/) {
  // The session comes ready in `env` and must be set, as it is dereferenced without a check.
  // `log`, by contrast, opens its own.
  Session& session = *env.session;
  log::xlog::Logger& xl = session.xl;
  vorn::Result<std::vector<std::string>> names = session.hub.List(&xl);
  if (!names.ok()) {
    return HubError(xl, "Failed to list vorn apps: ", names.err,
                    VornCMD::kList);
  }
  // JSON output returns before the loop, so plain lines never mix with the document.
  if (WantsJson(env.ctx)) {
    WriteDocument(env.out(), Json{{"apps", names.value}});
    return vorn::Error();
  }
  // Names pass through VisibleText only in this plain listing; the JSON branch hands them over as
  // List returned them. With no names the loop prints nothing and the command still succeeds.
  for (const std::string& name : names.value) {
    env.out() << vorn::VisibleText(name) << "\n";
  }
  return vorn::Error();
}

}  // namespace

std::unique_ptr<cli::Command> NewListCmd(GlobalFlags& globals) {
  auto listCmd = std::make_unique<cli::Command>(
      "list", "Print all of vorn apps user has been created.");
  BindBody(*listCmd, globals, runListCmd);
  return listCmd;
}

}  // namespace vorn::commands
