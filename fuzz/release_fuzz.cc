// An uploaded archive unpacked into a release: whatever its bytes, nothing
// appears outside the release folder, and a failed unpack leaves no release.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "local/build/release.h"

namespace {

// One scratch folder per fuzzing process: the archive, the release and a
// sibling that must stay empty; removed when the process ends.
struct ScratchFolder {
  ScratchFolder() {
    char tmpl[] = "/tmp/release-fuzz-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made == nullptr) std::abort();
    dir = made;
    std::filesystem::create_directories(dir + "/sibling");
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

const std::string& Scratch() {
  static const ScratchFolder folder;
  return folder.dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  const std::string& dir = Scratch();
  const std::string archive = dir + "/upload.tar";
  const std::string release = dir + "/work/release";
  std::error_code ec;
  fs::remove_all(dir + "/work", ec);
  fs::create_directories(dir + "/work", ec);
  std::ofstream(archive, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data),
             static_cast<std::streamsize>(size));
  vorn::local::UnpackLimits limits;
  limits.max_bytes = 1 << 20;
  limits.max_entries = 256;
  limits.max_entry_bytes = 1 << 20;
  vorn::Result<vorn::local::UnpackStats> r =
      vorn::local::UnpackRelease(archive, release, limits, nullptr);
  // Only the release itself may have appeared beside the archive.
  for (const auto& e : fs::directory_iterator(dir + "/work")) {
    if (e.path() != release) std::abort();
  }
  if (!fs::is_empty(dir + "/sibling")) std::abort();
  if (!r.ok() && fs::exists(fs::symlink_status(release))) std::abort();
  (void)vorn::local::RemoveTree(release);
  return 0;
}
