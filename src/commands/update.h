// Self-update: compares the running build with the published one and, when
// the user agrees, downloads the newest build into the current folder.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/run_context.h"

namespace vorn::commands {

/// The whole check-and-download dialogue on the run's input and output; the
/// download programs it starts use the process's own streams. The download
/// lands in the run's working folder.
vorn::Error updateVornCLI(const cli::RunContext& ctx);

/// Where `name` is found as the run would start it: a name with a slash
/// from the run's working folder, any other in the folders of the run's
/// PATH ("/bin:/usr/bin" when unset; an empty entry is the working folder).
/// "" when no regular executable file is found.
std::string FindProgram(const std::string& name, const cli::RunContext& ctx);

/// Runs `argv` without a shell and waits for it: found by FindProgram, in
/// the run's working folder, with exactly the run's environment and the
/// process's standard streams (what the run wrote so far goes out first).
/// While it runs, a signal of kEndingSignals ends the child (SIGKILL) and
/// waits for it before the run's other clean-up and its own end. Errors:
/// "exec: \"<name>\": executable file not found in $PATH", "fork/exec ...",
/// "exit status <n>", "signal: <description>".
vorn::Error RunProgram(const cli::RunContext& ctx,
                       const std::vector<std::string>& argv);

/// The content hash of the running executable.
vorn::Result<std::string> calcETag();

}  // namespace vorn::commands
