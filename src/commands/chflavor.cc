// `vornadm chflavor`: lets the user pick a resource flavor from a numbered
// menu and switches the application to it. Running instances take the new
// flavor when they are next restarted.
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/command.h"
#include "commands/errdef.h"
#include "commands/hub_conn.h"
#include "commands/prompt.h"
#include "commands/session.h"
#include "commands/subcommands.h"
#include "commands/utils.h"
#include "hub/flavors.h"
#include "log/xlog.h"

namespace vorn::commands {
namespace {

using hub::Flavor;
// The menu index is the position in this table.
using hub::kFlavors;
static_assert(kFlavors.size() == 5,
              "the retry prompt names the indexes 0 to 4 in its fixed text");

void printFlavorOpts(std::ostream& out) {
  out << "\n";
  for (const Flavor& f : kFlavors) out << f.menu_line << "\n";
  out << "\n";
}

// A menu index when `line` holds one decimal integer (optionally signed,
// blanks around it allowed) that names a menu entry.
std::optional<size_t> ParseFlavorIndex(const std::string& line) {
  std::string text = TrimSpace(line);
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+') ++begin;
  long long index = 0;
  auto [ptr, ec] = std::from_chars(begin, end, index);
  if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
  if (index < 0 || index >= static_cast<long long>(kFlavors.size())) {
    return std::nullopt;
  }
  return static_cast<size_t>(index);
}

// Asks until a valid index is typed. Once standard input has ended (or
// cannot be read) no answer can come any more, so that ends the asking with
// an error instead of repeating the menu for ever.
vorn::Result<size_t> userPrefFlavorFromCmd(const cli::RunContext& ctx) {
  for (;;) {
    printFlavorOpts(ctx.out);
    ctx.out << "Please choose a flavor index: ";
    ctx.out.flush();
    vorn::Result<std::string> line = ReadInputLine(ctx.in);
    // A last answer without a line break still counts.
    std::optional<size_t> index = ParseFlavorIndex(line.value);
    if (index) return *index;
    if (!line.ok()) {
      return NewVornCliError("", kErrCodeLocal,
                             "Failed to read flavor index from command-line.");
    }
    ctx.out << "Please enter a integer between 0 and 4.\n";
  }
}

// The menu comes before any service is contacted; its answer is kept for
// the body.
vorn::Error askFlavorCmd(size_t* chosen, const CommandEnv& env,
                         const std::vector<std::string>& args) {
  if (vorn::Error err = RequireAppName(args)) return err;
  vorn::Result<size_t> index = userPrefFlavorFromCmd(env.ctx);
  if (!index.ok()) return index.err;
  *chosen = index.value;
  return vorn::Error();
}

vorn::Error runChangeFlavorCmd(size_t chosen, const CommandEnv& env,
                               const std::vector<std::string>& args) {
  // Names after the first are ignored.
  const std::string& name = args[0];
  Session& session = *env.session;
  log::xlog::Logger& xl = session.xl;

  vorn::Error err =
      session.hub.SwitchVornFlavor(&xl, name, kFlavors[chosen].name);
  if (err) {
    return HubError(xl, "Swtich vorn flavor failed: ", err,
                    VornCMD::kChangeFlavor);
  }
  env.out() << "Succeed.\n";
  return vorn::Error();
}

}  // namespace

std::unique_ptr<cli::Command> NewChflavorCmd(GlobalFlags& globals) {
  auto chflavorCmd = std::make_unique<cli::Command>(
      "chflavor <app>",
      "Change hardware configuration in which the vorn app is running.",
      "Change hardware configuration in which the vorn app is running. The "
      "configuration only take effect after rebooting the running vorn app "
      "instances.");
  auto chosen = std::make_shared<size_t>(0);
  BindBody(
      *chflavorCmd, globals,
      [chosen](const CommandEnv& env, const std::vector<std::string>& args) {
        return askFlavorCmd(chosen.get(), env, args);
      },
      [chosen](const CommandEnv& env, const std::vector<std::string>& args) {
        return runChangeFlavorCmd(*chosen, env, args);
      });
  return chflavorCmd;
}

}  // namespace vorn::commands
