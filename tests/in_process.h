// Runs the tool in this process the way the binary would run it: a fresh
// command tree, string streams for standard output, error and input, an
// environment table instead of the process's, and a fake clock, so that a
// test of output and requests needs no process of its own. Tests about
// processes themselves (signals, terminals, the built binary) use Run.
#pragma once

#include "base/clock.h"
#include "tests/harness.h"

namespace vorn::harness {

/// Runs `invocation` in-process and returns what the binary would have
/// written and its exit status (never a signal or a time-out). The
/// environment is Run's base one with `invocation.env` on top; the run
/// shows times in the zone its TZ names (zone rules of the test's own, see
/// base/testing/zone_rules.h) and takes relative paths from `invocation.cwd`
/// (HOME when empty). Nothing of this process is changed, so runs on
/// several threads may overlap. `clock`
/// (null: a fake clock at the current time) is what the run reads and
/// waits on. `invocation.binary` and `timeout` are not used.
RunResult RunInProcess(const Invocation& invocation,
                       vorn::FakeClock* clock = nullptr);

}  // namespace vorn::harness
