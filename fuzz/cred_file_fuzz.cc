// The credential files as they are found on disk: whatever stands at the
// token file's or the key file's name (a file of any content, one larger
// than any credential, a FIFO, a link to a device, a folder, a link to
// nothing or to itself) is loaded through the store from a private HOME.
// Every load ends (libFuzzer's -timeout catches one that hangs), holds no
// more than the size limit, and refuses anything but a small regular file.
#include <string>

#include "auth/store.h"
#include "fuzz/disk_file.h"

namespace {

constexpr char kApp[] = "xvorn-fuzz";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::fuzz::Input in(data, size);
  const bool key_file = (in.Byte() & 1) != 0;
  const vorn::fuzz::DiskKind kind = vorn::fuzz::KindOf(in.Byte());
  const std::string_view content = in.Rest();

  const std::string& home = vorn::fuzz::ScratchDir("cred_file_fuzz");
  const std::string dir = home + "/." + kApp;
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ignored);
  const std::string name = key_file ? ".digestauth" : ".otoken";
  vorn::fuzz::MakeDiskFile(kind, dir + "/" + name, dir + "/aside", content);

  vorn::Error err =
      key_file ? vorn::auth::creds::LoadDigestAuth(home, kApp, nullptr).err
               : vorn::auth::creds::LoadToken(home, kApp).err;
  const std::string detail = vorn::auth::creds::Detail(err);
  if (vorn::fuzz::IsSpecial(kind)) {
    vorn::fuzz::Require(static_cast<bool>(err), "a special file is refused");
  }
  if (kind == vorn::fuzz::DiskKind::kOversized) {
    vorn::fuzz::Require(detail.find("larger than 1 MiB") != std::string::npos,
                        "an oversized file is refused for its size");
  }
  return 0;
}
