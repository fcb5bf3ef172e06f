// Self-update: compares the running build with the published one and, when
// the user agrees, downloads the newest build into the current folder.
#pragma once

#include <string>

#include "base/error.h"

namespace vornadm {

/// The whole check-and-download dialogue on standard input and output.
vorn::Error updateVornCLI();

/// The content hash of the running executable.
vorn::Result<std::string> calcETag();

}  // namespace vornadm
