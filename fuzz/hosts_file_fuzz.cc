// A hosts file of the user's own (`--config FILE`) is read into the host
// table, and the table into the client configuration.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "env/env.h"
#include "fuzz/fuzz_input.h"

namespace {

std::string& Path() {
  static std::string path;
  return path;
}

void RemoveFile() { unlink(Path().c_str()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
      "/hosts_file_fuzz.XXXXXX";
  int fd = mkstemp(pattern.data());
  if (fd < 0) {
    perror("mkstemp");
    abort();
  }
  close(fd);
  Path() = pattern;
  atexit(RemoveFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = open(Path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  vorn::fuzz::Require(fd >= 0, "the hosts file opens");
  vorn::fuzz::Require(write(fd, data, size) == static_cast<ssize_t>(size),
                      "the hosts file is written");
  close(fd);

  auto vars = vorn::env::LoadHostsFile(Path());
  (void)vars.err.Text();
  if (vars.ok())
    (void)vorn::env::ClientConfig(vars.value, vorn::Environ::Of({}));
  return 0;
}
