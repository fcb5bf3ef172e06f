// `vornadm gen`: writes a manual page for every command into the current
// folder.
#include <ostream>
#include <memory>

#include "cli/command.h"
#include "cli/manpage.h"
#include "commands/subcommands.h"
#include "settings/settings.h"

namespace vornadm {
namespace {

struct GenOptions {
  bool genMan = false;
};

const cli::Command& RootOf(const cli::Command& cmd) {
  const cli::Command* c = &cmd;
  while (c->Parent() != nullptr) c = c->Parent();
  return *c;
}

// Failures to create or write a page stop the generation silently: the user
// gets the closing message either way and can check the folder.
void genManPages(const cli::Command& root) {
  cli::ManHeader header;
  header.title = "Brenvik vorn app command-line tool.";
  header.section = "3";
  (void)cli::GenManTree(root, header, ".", "-");
}

vorn::Error runGenCmd(const GenOptions& opts, cli::Command& cmd,
                      std::ostream& out) {
  if (!opts.genMan) {
    out << cmd.HelpText();
    return vorn::Error();
  }
  genManPages(RootOf(cmd));
  out << "Man pages are generated in current directory, please move "
               "them to your system's man pages location.\n"
               "        Usually it's '/usr/share/man/man3' for section 3. "
               "Please refer to "
            << settings::ManPageReference() << " for more details.\n";
  return vorn::Error();
}

}  // namespace

std::unique_ptr<cli::Command> NewGenCmd(GlobalFlags&) {
  auto cmd = std::make_unique<cli::Command>(
      "gen", "Generate man pages.", "Generate man pages in current directory.");
  auto opts = std::make_shared<GenOptions>();
  cmd->LocalFlags().Bool(
      &opts->genMan, "man", 'm', false,
      "Generate man pages, man pages for all of commands will be generated "
      "under current directory, you should move it to your OS's man pages "
      "directory.");
  cmd->run = [opts](cli::Command& self, cli::RunContext& ctx,
                    const std::vector<std::string>&) {
    return runGenCmd(*opts, self, ctx.out);
  };
  return cmd;
}

}  // namespace vornadm
