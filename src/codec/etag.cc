/*
 * Computes SHA-1 based hashes of streamed data with one fixed buffer, so memory for content does
 * not grow with the input. A shared loop pulls bytes from a reader into a hasher until the end or
 * a byte limit. One caller hashes an arbitrary source in a single pass; the other picks between a
 * single pass and a digest of block digests by the file's size.
 */
#include "codec/etag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "base/os.h"
#include "codec/codec.h"

namespace vorn::codec {
namespace {

using vorn::OsError;

using vorn::Error;
using vorn::Result;

// Large enough that system calls cost nothing next to hashing, small enough
// to stay in the CPU's cache between the copy out of the page cache and the
// hash that reads it.
constexpr size_t kChunkSize = size_t{64} << 10;

constexpr char kSmallMarker = 0x16;
// 0x96 is 150, beyond the range of a signed char, hence the cast.
constexpr char kLargeMarker = static_cast<char>(0x96);

// Feeds `h` from `read` until the end or `limit` bytes, through `buf`.
template <class ReadFn>
Error Feed(Sha1& h, ReadFn&& read, char* buf, size_t buf_size, uint64_t limit) {
  // The limit counts bytes, not reads, so short reads merely take more rounds.
  while (limit > 0) {
    const size_t want =
        limit < buf_size ? static_cast<size_t>(limit) : buf_size;
    Result<size_t> got = read(buf, want);
    if (got.err) return got.err;
    if (got.value == 0) break;
    // Must precede the update: a larger count would make the hash read beyond the requested bytes
    // and the subtraction below wrap around.
    if (got.value > want) return Error::Msg("read: reader overran its buffer");
    h.Update(buf, got.value);
    limit -= got.value;
  }
  return Error();
}

}  // namespace

Result<std::string> CalSha1(std::string prefix, const ByteReader& r) {
  auto buf = std::make_unique<char[]>(kChunkSize);
  Sha1 h;
  if (Error err = Feed(h, r, buf.get(), kChunkSize,
                       std::numeric_limits<uint64_t>::max())) {
    return err;
  }
  Result<std::string> digest = h.Final();
  if (digest.err) return digest.err;
  prefix += digest.value;
  return prefix;
}

Result<std::string> GetEtag(const std::string& filename) {
  vorn::UniqueFd fd(::open(filename.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return OsError("open", filename, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return OsError("stat", filename, errno);
  // Only a hint for read-ahead; hashing is correct without it.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  auto read_fd = [&](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      const ssize_t got = ::read(fd.get(), buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      // A read interrupted by a signal before it transferred data is simply repeated.
      if (errno != EINTR) return OsError("read", filename, errno);
    }
  };

  auto buf = std::make_unique<char[]>(kChunkSize);
  const int64_t size = st.st_size > 0 ? st.st_size : 0;
  // Rounds up: 4194304 bytes give 1 block, 4194305 give 2. An empty file gives 0 and takes the
  // single-pass branch.
  const int64_t blocks = (size + kEtagBlockSize - 1) / kEtagBlockSize;
  Sha1 h;
  std::string raw;
  if (blocks <= 1) {
    if (Error err = Feed(h, read_fd, buf.get(), kChunkSize,
                         std::numeric_limits<uint64_t>::max())) {
      return err;
    }
    raw = kSmallMarker;
  } else {
    std::string digests;
    digests.reserve(static_cast<size_t>(blocks) * kSha1Size);
    for (int64_t i = 0; i < blocks; ++i) {
      if (Error err = Feed(h, read_fd, buf.get(), kChunkSize,
                           static_cast<uint64_t>(kEtagBlockSize))) {
        return err;
      }
      // Final also resets the hasher, so the same object serves the next block and, after the
      // loop, the joined digests.
      Result<std::string> d = h.Final();
      if (d.err) return d.err;
      digests += d.value;
    }
    h.Update(digests);
    raw = kLargeMarker;
  }
  Result<std::string> digest = h.Final();
  if (digest.err) return digest.err;
  raw += digest.value;
  // Marker and digest are 21 bytes, a multiple of 3, so the text is exactly 28 characters.
  return Base64Encode(raw, kBase64RawUrl);
}

}  // namespace vorn::codec
