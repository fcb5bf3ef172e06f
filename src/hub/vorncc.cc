/*
 * Gives the text shown for an image's build state; a number outside the three constants reads
 * "unknown".
 */
#include "hub/vorncc.h"

namespace vorn::hub {

std::string ImageState::String() const {
  switch (value) {
    case kBuilding.value:
      return "building";
    case kBuildFailed.value:
      return "build failed";
    case kBuildSuccess.value:
      return "build success";
    default:
      return "unknown";
  }
}

}  // namespace vorn::hub
