/*
 * Assembles the command tree and answers a run that names no subcommand. The root's flags are
 * bound to two records owned by the caller: global flags, handed on to every subcommand factory,
 * and root flags, read only by the root's own run function. Subcommands come from the table
 * kSubcommands, which also decides the help heading each one is listed under. They are attached as
 * names with a factory, and each built command has its run function wrapped for error handling.
 */
#include "commands/root.h"

#include <ostream>
#include <string_view>

#include "commands/errdef.h"
#include "commands/subcommands.h"
#include "commands/update.h"

namespace vorn::commands {
namespace {

// The deprecated commands are spelled out by hand here, while the help groups follow the table, so
// a newly deprecated command needs a change in both.
constexpr const char kRootLong[] =
    "To create, deploy, and maintain your Brenvik vorn apps with ease. With "
    "this tool, you can:\n"
    "    * Register/unregister an vorn app;\n"
    "    * Build and deploy an vorn app;\n"
    "    * List existing vorn apps;\n"
    "    * Start/stop/query vorn app instances;\n"
    "    * Retrieve vorn app instance log;\n"
    "    * and more, please see man pages for more details.\n"
    "    * WARNING: command "
    "buildlog\u3001chver\u3001rmversion\u3001unapply\u3001unreg\u3001versions "
    "have been deprecated. It is recommended not to use them.";

// The help groups in their order, each listing the commands whose row
// names it. A command without a row (the automatic help) is one of the
// "Other Commands".
std::vector<cli::CommandGroup> HelpGroups() {
  struct Title {
    HelpGroup group;
    const char* title;
  };
  // The order here is the order of the headings. A row whose group had no entry in this array
  // would match no predicate, so a new HelpGroup value needs a title too.
  static constexpr Title kTitles[] = {
      {HelpGroup::kLogin, "Login Commands:"},
      {HelpGroup::kEssential, "Essential Commands:"},
      {HelpGroup::kOther, "Other Commands:"},
      {HelpGroup::kDeprecated, "Deprecated Commands:"},
  };
  std::vector<cli::CommandGroup> groups;
  for (const Title& t : kTitles) {
    // The group is captured by value, giving each predicate its own heading to compare with. A
    // kLogin command, for example, satisfies the first predicate and fails the other three.
    groups.push_back({t.title, [group = t.group](const cli::Command& c) {
                        const Subcommand* row = FindSubcommand(c.Name());
                        const HelpGroup of =
                            row != nullptr ? row->group : HelpGroup::kOther;
                        return of == group;
                      }});
  }
  return groups;
}

vorn::Error RunRoot(const RootFlags& flags, cli::Command& cmd,
                    cli::RunContext& ctx) {
  // Update wins over version: with both -u and -v the tool updates and RunRoot prints no version
  // line.
  if (flags.update) return updateVornCLI(ctx);
  if (flags.show_version) {
    printVersion(ctx.out);
    return vorn::Error();
  }
  ctx.out << cmd.HelpText();
  // Buffered text may fail only when it is flushed, so the stream is tested afterwards; otherwise
  // a full disk could pass for success.
  ctx.out.flush();
  if (!ctx.out) return vorn::Error::Msg("cannot write the help text");
  return vorn::Error();
}

}  // namespace

void printVersion(std::ostream& out) {
  out << "Brenvik vorn command-line tool, version: " << kToolVersion << "\n";
}

std::unique_ptr<cli::Command> NewRootCmd(GlobalFlags& globals,
                                         RootFlags& root_flags) {
  auto root = std::make_unique<cli::Command>(
      "vornadm <command>", "Brenvik vorn command-line tool.", kRootLong);
  root->run = [&root_flags](cli::Command& cmd, cli::RunContext& ctx,
                            const std::vector<std::string>&) {
    return RunRoot(root_flags, cmd, ctx);
  };
  root->SetGroups(HelpGroups());
  root->PersistentFlags().Bool(&globals.local, "local", 0, false,
                               "Connect to local backend.");
  root->PersistentFlags().String(&globals.hosts_config_file, "config", 0, "",
                                 "Use local host config file.");
  // Update and version are local to the root, which leaves letters such as -u free for
  // subcommands, where `reg` uses it to unregister.
  root->LocalFlags().Bool(&root_flags.update, "update", 'u', false,
                          "Update vornadm to the latest version.");
  root->LocalFlags().Bool(&root_flags.show_version, "version", 'v', false,
                          "Show version of this tool.");
  return root;
}

std::unique_ptr<cli::Command> BuildCommandTree(GlobalFlags& globals,
                                               RootFlags& root_flags) {
  auto root = NewRootCmd(globals, root_flags);
  // Only the names now: `vornadm -v`, or a run of one command, builds no
  // other command's texts and flags.
  for (const Subcommand& s : kSubcommands) {
    root->AddCommand(std::string(s.name), [make = s.make, &globals] {
      std::unique_ptr<cli::Command> sub = make(globals);
      // Wrapping has to follow the factory call, because the factory is what sets the run function
      // being moved out and replaced.
      sub->run = wrapError(std::move(sub->run));
      return sub;
    });
  }
  return root;
}

}  // namespace vorn::commands
