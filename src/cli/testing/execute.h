// For unit tests of command trees: runs Execute with `out` as standard
// output and an otherwise empty world (no input, no variables, a fake
// clock), so that a test sees exactly what a command writes.
#pragma once

#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/environ.h"
#include "cli/command.h"
#include "cli/run_context.h"

namespace vorn::cli::testing {

inline vorn::Error Execute(Command& root, const std::vector<std::string>& args,
                           std::ostream& out) {
  std::ostringstream err;
  std::istringstream in;
  const vorn::Environ env = vorn::Environ::Of({});
  vorn::FakeClock clock;
  RunContext ctx{out, err, in, false, env, clock};
  return root.Execute(args, ctx);
}

}  // namespace vorn::cli::testing
