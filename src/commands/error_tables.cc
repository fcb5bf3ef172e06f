/*
 * Turns an error text from the hub into the sentence shown to the user, chosen by command kind.
 * kKindTables ties each listed kind to a table in the header. TranslateHubError goes through hash
 * maps that Lookups fills from those tables on the first call, while ErrorTableForKind scans the
 * array directly and leaves the maps unbuilt. The maps hold views into the header's constant text,
 * so no string data is copied and results stay valid for the whole run.
 */
#include "commands/error_tables.h"

#include <unordered_map>

#include "commands/errdef.h"

namespace vorn::commands {
namespace {

// Pairs a kind with a span over its table. The span owns nothing; it points at a constexpr array
// of static storage, so copying a KindTable is cheap.
struct KindTable {
  VornCMD kind;
  ErrorTable table;
};

// Keep one row per kind. For a repeated kind ErrorTableForKind would return the first table, while
// Lookups would merge both. Several kinds may share one table, as kState, kStart, kStop and
// kUpgrade do.
constexpr KindTable kKindTables[] = {
    {VornCMD::kRegister, RegisterErrorsFromServer},
    {VornCMD::kUnregister, UnregisterErrorsFromServer},
    {VornCMD::kApply, ApplyErrorsFromServer},
    {VornCMD::kUnapply, ApplyErrorsFromServer},
    {VornCMD::kBuild, BuildErrorsFromServer},
    {VornCMD::kChangeDesc, DescErrorsFromServer},
    {VornCMD::kChangeFlavor, FlavorErrorsFromServer},
    {VornCMD::kChangeAclMode, ACLErrorsFromServer},
    {VornCMD::kInfo, InfoErrorsFromServer},
    {VornCMD::kList, ListErrorsFromServer},
    {VornCMD::kLog, LogErrorsFromServer},
    {VornCMD::kLogin, LoginErrorsFromServer},
    {VornCMD::kState, InstErrorsFromServer},
    {VornCMD::kStart, InstErrorsFromServer},
    {VornCMD::kStop, InstErrorsFromServer},
    {VornCMD::kUpgrade, InstErrorsFromServer},
    {VornCMD::kVersion, VersionErrorsFromServer},
    {VornCMD::kEnv, EnvErrorsFromServer},
    {VornCMD::kResize, ResizeErrorsFromServer},
    {VornCMD::kPushImage, PushImageErrorsFromServer},
    {VornCMD::kPushImageDone, PushImageDoneErrorsFromServer},
};

using TextMap = std::unordered_map<std::string_view, std::string_view>;
using KindMap = std::unordered_map<std::int32_t, TextMap>;

// Built on the first translation rather than at start-up: most runs succeed
// and never need it. Never destroyed, so no exit-time destructor order
// matters.
const KindMap& Lookups() {
  // A function-local static is initialised once even when several threads arrive together; the
  // later ones wait until the maps are complete.
  static const KindMap* const lookups = [] {
    auto* kinds = new KindMap;
    for (const KindTable& entry : kKindTables) {
      // operator[] creates an empty map for a kind not met before, so a kind whose table had no
      // rows would still be present.
      TextMap& texts = (*kinds)[static_cast<std::int32_t>(entry.kind)];
      for (const ErrorTranslation& row : entry.table) {
        // emplace leaves an existing key alone, so if a table held the same hub text twice, the
        // first row would win.
        texts.emplace(row.hub_text, row.shown_text);
      }
    }
    return kinds;
  }();
  return *lookups;
}

}  // namespace

ErrorTable ErrorTableForKind(std::int32_t kind) {
  for (const KindTable& entry : kKindTables) {
    // The comparison is for equality, not a bit test: 3, which is kinds 1 and 2 combined, matches
    // neither and gives an empty table.
    if (static_cast<std::int32_t>(entry.kind) == kind) return entry.table;
  }
  return {};
}

// The match is on the whole text. Kind 1 with "invalid user" gives "Only admin users can create
// public vorn app.", while kind 2 has no such key and gives nullopt. `hub_text` is needed just for
// the call, since the view returned comes from the table and not from the argument.
std::optional<std::string_view> TranslateHubError(std::int32_t kind,
                                                  std::string_view hub_text) {
  const KindMap& kinds = Lookups();
  auto table = kinds.find(kind);
  // An unknown kind and an unknown text both end in nullopt, so the caller can't tell the two
  // apart from the result.
  if (table == kinds.end()) return std::nullopt;
  auto row = table->second.find(hub_text);
  if (row == table->second.end()) return std::nullopt;
  return row->second;
}

}  // namespace vorn::commands
