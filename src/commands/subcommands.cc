/*
 * Holds the fixed table that ties each subcommand name to its factory, to what must be set up
 * before its body runs, and to its help group. Other units read the rows through kSubcommands or
 * pick one with FindSubcommand, and nothing is built until a row's factory is called.
 */
#include "commands/subcommands.h"

#include <array>
#include <string_view>

namespace vorn::commands {
namespace {

// A body such as runUnapplyCmd dereferences env.session unchecked, so its row must keep kHub.
constexpr Needs kHub = Needs::kHubSession;
constexpr Needs kNone = Needs::kNothing;

// `log` opens the hub's or the log service's session after its checks,
// depending on its flags; `login` and `gen` need none, and completion asks
// the hub in a child of its own.
constexpr auto kTable = std::to_array<Subcommand>({
    {"apply", &NewApplyCmd, kHub, HelpGroup::kOther},
    {"build", &NewBuildCmd, kHub, HelpGroup::kEssential},
    {"buildlog", &NewBuildlogCmd, kHub, HelpGroup::kDeprecated},
    {"chdesc", &NewChdescCmd, kHub, HelpGroup::kOther},
    {"chflavor", &NewChflavorCmd, kHub, HelpGroup::kOther},
    {"chmode", &NewChmodeCmd, kHub, HelpGroup::kOther},
    {"chver", &NewChverCmd, kHub, HelpGroup::kDeprecated},
    {"__complete", &NewCompleteCmd, kNone, HelpGroup::kOther},
    {"env", &NewEnvCmd, kHub, HelpGroup::kOther},
    {"gen", &NewGenCmd, kNone, HelpGroup::kOther},
    {"info", &NewInfoCmd, kHub, HelpGroup::kOther},
    {"list", &NewListCmd, kHub, HelpGroup::kEssential},
    {"log", &NewLogCmd, kNone, HelpGroup::kOther},
    {"login", &NewLoginCmd, kNone, HelpGroup::kLogin},
    {"pushimage", &NewPushimageCmd, kHub, HelpGroup::kOther},
    {"reg", &NewRegCmd, kHub, HelpGroup::kEssential},
    {"resize", &NewResizeCmd, kHub, HelpGroup::kEssential},
    {"restart", &NewRestartCmd, kHub, HelpGroup::kOther},
    {"rmversion", &NewRmversionCmd, kHub, HelpGroup::kDeprecated},
    {"start", &NewStartCmd, kHub, HelpGroup::kOther},
    {"state", &NewStateCmd, kHub, HelpGroup::kOther},
    {"stop", &NewStopCmd, kHub, HelpGroup::kOther},
    {"unapply", &NewUnapplyCmd, kHub, HelpGroup::kDeprecated},
    {"unreg", &NewUnregCmd, kHub, HelpGroup::kDeprecated},
    {"upgrade", &NewUpgradeCmd, kHub, HelpGroup::kOther},
    {"version", &NewVersionCmd, kHub, HelpGroup::kEssential},
    {"versions", &NewVersionsCmd, kHub, HelpGroup::kDeprecated},
});

}  // namespace

// The span only refers to kTable, which lives as long as the program. The header's extern
// declaration is what makes this const visible to other units.
const std::span<const Subcommand> kSubcommands(kTable);

// The match is exact and case-sensitive: "version" does not find "versions", and "Stop" finds
// nothing. The returned row is static, so callers never free it.
const Subcommand* FindSubcommand(std::string_view name) {
  for (const Subcommand& s : kTable) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

}  // namespace vorn::commands
