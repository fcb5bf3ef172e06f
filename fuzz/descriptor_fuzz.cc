// vorn.yaml as an upload brings it: any bytes are either a descriptor whose
// fields pass the checks, or an error that names the fault, never a crash,
// and a descriptor survives its way through the version's stored run settings.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "local/build/build_steps.h"
#include "local/state/descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vorn::Result<vorn::local::Descriptor> d =
      vorn::local::ParseDescriptor(text, "fuzzapp");
  if (!d.ok()) {
    if (d.err.Text().rfind("invalid vorn.yaml: ", 0) != 0) std::abort();
    return 0;
  }
  if (!vorn::local::DescriptorFault(d.value).empty()) std::abort();
  vorn::Result<vorn::local::Descriptor> back =
      vorn::local::RunPlanFromJson(vorn::local::RunPlanJson(d.value));
  if (!back.ok() || back.value.runtime != d.value.runtime ||
      back.value.entry != d.value.entry ||
      back.value.command != d.value.command ||
      back.value.port != d.value.port) {
    std::abort();
  }
  return 0;
}
