// One run of the tool as the process runs it: the command tree built, the
// command line executed with a run context, and the result turned into what
// the process writes last and its exit status. The process entry point and
// in-process tests share it, so both end a run the same way.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/run_context.h"

namespace vorn::commands {

/// Writes what ends a run of `err` and returns the exit status: 0 and
/// nothing more for no error; an ExitError's text in its own form (as it is
/// on `ctx.out`, or as a fatal line of the standard logger on `ctx.err`) and
/// its status; any other error as one line on `ctx.err`, prefixed with the
/// local date and time of `ctx.clock`, and status 1. Both streams are
/// flushed. Standard output that could not be written or flushed (a full
/// disk, a closed descriptor) is an error too: one line on `ctx.err` naming
/// it ("write standard output: no space left on device") and status 1 where
/// the run had succeeded. A `hint` for a failed run follows the error on
/// `ctx.err` as a line of its own, or in JSON mode as the error object's
/// "hint" member.
int FinishRun(const vorn::Error& err, cli::RunContext& ctx,
              const std::string& hint = "");

/// Builds a fresh command tree, executes `args` (the words after the
/// program name) with `ctx` and returns FinishRun's status.
int RunTool(const std::vector<std::string>& args, cli::RunContext& ctx);

}  // namespace vorn::commands
