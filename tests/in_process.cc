#include "tests/in_process.h"

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>

#include "base/environ.h"
#include "base/testing/zone_rules.h"
#include "base/working_folder.h"
#include "cli/run_context.h"
#include "commands/entry.h"

namespace vorn::harness {
namespace {

// The folder as getcwd would name it had the run's process started in it:
// absolute (a relative one taken from the test's working folder), with
// links resolved.
std::string PhysicalPath(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path abs =
      std::filesystem::weakly_canonical(std::filesystem::absolute(dir, ec), ec);
  return ec ? dir : abs.string();
}

}  // namespace

RunResult RunInProcess(const Invocation& invocation, vorn::FakeClock* clock) {
  std::unique_ptr<TempDir> own_home;
  std::string home = invocation.home;
  if (home.empty()) {
    own_home = std::make_unique<TempDir>();
    home = own_home->path();
  }
  std::map<std::string, std::string> vars = BaseEnvironment(home);
  for (const auto& [k, v] : invocation.env) vars[k] = v;
  const vorn::Environ environ_vars = vorn::Environ::Of(vars);

  // The run's own zone and folder: nothing of the test process is changed,
  // so runs on several threads may overlap.
  const vorn::testing::ZoneRules zone(vars["TZ"]);
  const vorn::WorkingFolder folder = vorn::WorkingFolder::At(
      PhysicalPath(invocation.cwd.empty() ? home : invocation.cwd));

  vorn::FakeClock own_clock;
  std::ostringstream out, err;
  std::istringstream in(invocation.stdin_text);
  cli::RunContext ctx{
      out,   err,          in,
      false, environ_vars, clock != nullptr ? *clock : own_clock,
      false, zone,         folder};
  RunResult result;
  result.exit_code = commands::RunTool(invocation.args, ctx);
  result.out = out.str();
  result.err = err.str();
  return result;
}

}  // namespace vorn::harness
