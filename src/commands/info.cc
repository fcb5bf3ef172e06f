// `vornadm info`: a labelled block of details for each named application.
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/local_time.h"
#include "base/shown_text.h"
#include "cli/command.h"
#include "commands/app_commands.h"
#include "commands/errdef.h"
#include "commands/hub_conn.h"
#include "commands/output.h"
#include "commands/session.h"
#include "commands/subcommands.h"
#include "commands/utils.h"
#include "log/xlog.h"

namespace vorn::commands {
namespace {

// Shown as the command's long help by NewInfoCmd. The labels repeat those printAppInfo writes, so
// a renamed or added line has to be changed in both places.
constexpr char kInfoLong[] =
    "Print the vorn app details. Example:\n"
    "        Vorn name:       <your vorn app name>\n"
    "        Owner:           <owner info>\n"
    "        Version:         <current version>\n"
    "        Access mode:     <ACL mode>\n"
    "        Access method:   <access method>\n"
    "        Access url:      <access url>\n"
    "        Description:     <description of your vorn app>\n"
    "        Create time:     <created time>\n"
    "        Instance num:    <how many instances it currently has>\n"
    "        Max instanceNum: <how many instances you can create>\n"
    "        Flavor:          <vorn app flavor>\n"
    "        Environments:    <its env info>\n"
    "        Access list:     <access list>\n"
    "    ";

vorn::Error runInfoCmd(const CommandEnv& env,
                       const std::vector<std::string>& names) {
  Session& session = *env.session;
  hub::VornInfo info;
  AppTurn turn;
  turn.call = [&](const std::string& name) {
    vorn::Result<hub::VornInfo> got = session.hub.Info(&session.xl, name);
    info = std::move(got.value);
    return got.err;
  };
  // The header goes out before the failure, so that a failing name is
  // still labelled.
  turn.after_call = [](std::ostream& out, const std::string& name) {
    out << "*********" << vorn::ShownName(name) << " *********\n";
  };
  turn.failure = "Failed to get detailed info of ";
  turn.failure_names_app = true;
  turn.kind = VornCMD::kInfo;
  const bool json = WantsJson(env.ctx);
  Json apps = Json::array();
  turn.done = [&](std::ostream& out, const std::string&) {
    if (json) {
      apps.push_back(AppInfoJson(info));
    } else {
      printAppInfo(out, info, env.ctx.zone);
    }
  };
  // In JSON mode the document alone is the output.
  if (vorn::Error err = ForEachApp(env, names, turn, TextOut(env.ctx))) {
    return err;
  }
  if (json) WriteDocument(env.out(), Json{{"apps", std::move(apps)}});
  return vorn::Error();
}

}  // namespace

std::string FmtCreateTime(int64_t unix_nanos, const vorn::TimeZone& zone) {
  // Integer division drops the fraction: 1700000000250000000 becomes 1700000000.
  const std::time_t secs = static_cast<std::time_t>(unix_nanos / 1000000000);
  const std::optional<vorn::LocalTime> at = zone.At(secs);
  // A time the zone cannot convert is shown as its plain count of seconds instead of failing the
  // whole block.
  if (!at) return std::to_string(secs);
  const std::tm& local = at->tm;
  // %Y would not pad years below 1000 to four digits.
  char stamp[64];
  // tm_year counts from 1900 and tm_mon from 0, so 123 and 10 print as 2023-11. The trailing space
  // separates the stamp from the zone text.
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d ",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  return std::string(stamp) + vorn::ZoneText(*at);
}

void printAppInfo(std::ostream& out, const hub::VornInfo& info,
                  const vorn::TimeZone& zone) {
  // With tab stops eight columns apart, "Version:" and its tab end at column 16, as does the
  // 16-character "Max instanceNum:" without a tab, so both values start one space later.
  out << "Vorn name:\t " << vorn::VisibleText(info.Vorn) << "\n"
      << "Owner:\t\t " << info.Owner << "\n"
      << "Version:\t " << info.Version << "\n"
      << "Access mode:\t " << AclModeName(info.AclMode) << "\n"
      << "Access method:\t " << AccessMethodName(info.Method) << "\n"
      << "Access url:\t " << vorn::VisibleText(info.Url) << "\n"
      << "Description:\t " << vorn::VisibleText(info.Desc) << "\n"
      << "Create time:\t " << FmtCreateTime(info.CreateTime, zone) << "\n"
      << "Instance num:\t " << info.Duplication << "\n"
      << "Max instanceNum: " << info.Quota.MaxDuplication << "\n"
      << "Flavor:\t " << vorn::VisibleText(info.Flavor.Name) << "\n";
  out << "Environments:\n";
  for (const auto& [key, value] : info.Envs) {
    out << "\t " << vorn::VisibleText(key) << " = " << vorn::VisibleText(value)
        << "\n";
  }
  out << "Access list:\t ";
  for (uint32_t uid : info.AclList) out << uid << "\t";
  // The first newline ends the access list, which may be empty, and the second leaves a blank line
  // between two applications.
  out << "\n\n";
}

std::unique_ptr<cli::Command> NewInfoCmd(GlobalFlags& globals) {
  auto infoCmd = std::make_unique<cli::Command>(
      "info <app> [<app> ...]", "Print the vorn app details.", kInfoLong);
  BindBody(*infoCmd, globals, CheckAppName, runInfoCmd);
  return infoCmd;
}

// Returns string literals, so the caller owns nothing. A mode outside 0 to 2, such as 3 or -1,
// reads as "UNKNOWN" and is not an error.
const char* AclModeName(int64_t mode) {
  switch (mode) {
    case 0:
      return "PUBLIC";
    case 1:
      return "PROTECTED";
    case 2:
      return "PRIVATE";
    default:
      return "UNKNOWN";
  }
}

}  // namespace vorn::commands
