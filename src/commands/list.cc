// `vornadm list`: the names of the user's applications, one per line.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/shown_text.h"
#include "cli/command.h"
#include "commands/errdef.h"
#include "commands/hub_conn.h"
#include "commands/subcommands.h"
#include "commands/utils.h"
#include "log/xlog.h"

namespace vornadm {
namespace {

// Positional words are accepted and ignored.
vorn::Error runListCmd(const GlobalFlags& globals,
                       const std::vector<std::string>& /*args*/) {
  xlog::Logger xl = xlog::NewDummy();
  HubConn conn = obtainReqClient(globals);
  if (conn.err) return conn.err;
  vorn::Result<std::vector<std::string>> names = HubClient(conn).List(&xl);
  if (!names.ok()) {
    return HubError(xl, "Failed to list vorn apps: ", names.err,
                    VornCMD::kList);
  }
  for (const std::string& name : names.value) {
    std::cout << vorn::VisibleText(name) << "\n";
  }
  return vorn::Error();
}

}  // namespace

std::unique_ptr<cli::Command> NewListCmd(GlobalFlags& globals) {
  auto listCmd = std::make_unique<cli::Command>(
      "list", "Print all of vorn apps user has been created.");
  const GlobalFlags* g = &globals;
  listCmd->run = [g](cli::Command&, const std::vector<std::string>& args) {
    return runListCmd(*g, args);
  };
  return listCmd;
}

}  // namespace vornadm
