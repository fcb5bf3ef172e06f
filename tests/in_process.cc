#include "tests/in_process.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "base/environ.h"
#include "cli/run_context.h"
#include "commands/entry.h"

namespace vorn::harness {
namespace {

// Sets a process-wide setting for the length of a scope, then puts the old
// value back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
    tzset();
  }
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
    tzset();
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    if (getcwd(buf, sizeof buf) == nullptr) throw std::runtime_error("getcwd");
    old_ = buf;
    if (chdir(dir.c_str()) != 0) throw std::runtime_error("chdir " + dir);
  }
  ~ScopedCwd() { (void)!chdir(old_.c_str()); }

 private:
  std::string old_;
};

}  // namespace

RunResult RunInProcess(const RunSpec& invocation, vorn::FakeClock* clock) {
  std::unique_ptr<TempDir> own_home;
  std::string home = invocation.home;
  if (home.empty()) {
    own_home = std::make_unique<TempDir>();
    home = own_home->path();
  }
  std::map<std::string, std::string> vars = BaseEnvironment(home);
  for (const auto& [k, v] : invocation.env) vars[k] = v;
  const vorn::Environ environ_vars = vorn::Environ::Of(vars);

  // Local time is the C library's, which reads TZ of the process.
  ScopedVariable tz("TZ", vars["TZ"]);
  ScopedCwd cwd(invocation.cwd.empty() ? home : invocation.cwd);

  vorn::FakeClock own_clock;
  std::ostringstream out, err;
  std::istringstream in(invocation.stdin_text);
  cli::RunContext ctx{
      out, err, in, false, environ_vars, clock != nullptr ? *clock : own_clock};
  RunResult result;
  result.exit_code = commands::RunTool(invocation.args, ctx);
  result.out = out.str();
  result.err = err.str();
  return result;
}

}  // namespace vorn::harness
