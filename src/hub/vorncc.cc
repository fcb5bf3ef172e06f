#include "hub/vorncc.h"

namespace vorncc {

std::string ImageState::String() const {
  switch (value) {
    case 0:
      return "building";
    case 1:
      return "build failed";
    case 2:
      return "build success";
    default:
      return "unknown";
  }
}

}  // namespace vorncc
