// Self-update: compares the running build with the published one and, when
// the user agrees, downloads the newest build into the current folder.
#pragma once

#include <string>

#include "base/error.h"
#include "cli/run_context.h"

namespace vorn::commands {

/// The whole check-and-download dialogue on the run's input and output; the
/// download programs it starts use the process's own streams.
vorn::Error updateVornCLI(const cli::RunContext& ctx);

/// The content hash of the running executable.
vorn::Result<std::string> calcETag();

}  // namespace vorn::commands
