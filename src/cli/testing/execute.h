// For unit tests of command trees: a run's world of its own (string
// streams, a table of variables, a fake clock, UTC and a working folder the
// test names), and Execute, which runs a tree in it with `out` as standard
// output, so that a test sees exactly what a command writes. Nothing of the
// test process (its environment, time zone or working folder) shows through
// or is changed, so such runs may overlap.
#pragma once

#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/environ.h"
#include "base/local_time.h"
#include "base/working_folder.h"
#include "cli/command.h"
#include "cli/run_context.h"

namespace vorn::cli::testing {

/// What a run in-process reads and writes. Context() borrows the members,
/// so the world must outlive every context made of it.
struct World {
  explicit World(std::map<std::string, std::string> vars = {},
                 std::string working_folder = "/")
      : env(vorn::Environ::Of(std::move(vars))),
        folder(vorn::WorkingFolder::At(std::move(working_folder))) {}

  RunContext Context(bool err_is_terminal = false) {
    return RunContext{out,  err,   in, false, env, clock, err_is_terminal,
                      zone, folder};
  }

  std::ostringstream out;
  std::ostringstream err;
  std::istringstream in;
  const vorn::Environ env;
  vorn::FakeClock clock;
  const vorn::UtcZone zone;
  const vorn::WorkingFolder folder;
};

inline vorn::Error Execute(Command& root, const std::vector<std::string>& args,
                           std::ostream& out) {
  World world;
  RunContext ctx{out,         world.err, world.in,   false,       world.env,
                 world.clock, false,     world.zone, world.folder};
  return root.Execute(args, ctx);
}

}  // namespace vorn::cli::testing
