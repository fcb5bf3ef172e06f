// The upload token the hub issues for a build: the object name is read
// from the scope inside it before anything is packed or sent.
#include <string_view>

#include "commands/build_upload.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  vorn::Result<std::string> key = vorn::commands::getKey(token);
  if (key.ok()) {
    vorn::fuzz::Require(key.value.find(':') == std::string::npos,
                        "an object name holds no scope separator");
  }
  return 0;
}
