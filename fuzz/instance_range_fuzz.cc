// The -i and -r flags of the instance commands, resolved into the range of
// instances a command acts on. A selection that needs the hub gets one that
// answers nothing.
#include <cstdint>
#include <string>

#include "commands/instances.h"
#include "fuzz/fuzz_input.h"
#include "hub/vornhub.h"
#include "log/xlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::fuzz::Input in(data, size);
  vorn::commands::InstanceSelection sel;
  uint32_t index = 0;
  for (int i = 0; i < 4; ++i) index = index << 8 | in.Byte();
  sel.instIndex = static_cast<int32_t>(index);
  sel.instRange = std::string(in.Rest());

  vorn::log::xlog::Logger xl({}, "fuzz", nullptr);
  vorn::Result<vorn::commands::IndexRange> range =
      vorn::commands::processIndexRange(sel, "app", xl, vorn::hub::Client{});
  if (range.ok()) {
    vorn::fuzz::Require(range.value.first <= range.value.last,
                        "a range never runs backwards");
  }
  (void)range.err.Text();
  return 0;
}
