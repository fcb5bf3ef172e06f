// Benchmark driver: prints the content hash of the file named by the only
// argument, or the error on standard error with status 1.
#include <cstdio>

#include "codec/etag.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  vorn::Result<std::string> etag = vorn::codec::GetEtag(argv[1]);
  if (etag.err) {
    std::fprintf(stderr, "%s\n", etag.err.Text().c_str());
    return 1;
  }
  std::printf("%s\n", etag.value.c_str());
  return 0;
}
