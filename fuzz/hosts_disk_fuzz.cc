// The hosts file as it is found on disk (`--config FILE`): a file of any
// content, one larger than any host table, a FIFO, a link to a device, a
// folder, a link to nothing or to itself. Every load ends (libFuzzer's
// -timeout catches one that hangs), holds no more than the size limit, and
// refuses anything but a small regular file.
#include <string>

#include "env/env.h"
#include "fuzz/disk_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::fuzz::Input in(data, size);
  const vorn::fuzz::DiskKind kind = vorn::fuzz::KindOf(in.Byte());
  const std::string_view content = in.Rest();

  const std::string& dir = vorn::fuzz::ScratchDir("hosts_disk_fuzz");
  const std::string path = dir + "/hosts.json";
  vorn::fuzz::MakeDiskFile(kind, path, dir + "/aside", content);

  auto vars = vorn::env::LoadHostsFile(path);
  if (vorn::fuzz::IsSpecial(kind)) {
    vorn::fuzz::Require(!vars.ok(), "a special file is refused");
  }
  if (kind == vorn::fuzz::DiskKind::kOversized) {
    vorn::fuzz::Require(
        vars.err.Text().find("larger than 1 MiB") != std::string::npos,
        "an oversized file is refused for its size");
  }
  if (vars.ok())
    (void)vorn::env::ClientConfig(vars.value, vorn::Environ::Of({}));
  return 0;
}
