#include "commands/update.h"

namespace vornadm {

vorn::Error updateVornCLI() {
  return vorn::Error::Msg("self-update is not available in this build");
}

}  // namespace vornadm
