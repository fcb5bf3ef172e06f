// The cloud's content hash of a file (its "etag"): a marker byte and a
// SHA-1, written as 28 characters of URL-safe base64 without padding.
//
// Files of at most one 4 MiB block: 0x16 and the SHA-1 of the content.
// Larger files: 0x96 and the SHA-1 of the concatenated 20-byte SHA-1s of
// the consecutive 4 MiB blocks (the last one may be shorter).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace vorn::codec {

/// Block size of the content hash: 4 MiB.
inline constexpr int64_t kEtagBlockSize = int64_t{1} << 22;

/// A byte source: places at most `n` bytes in `buf` and returns how many;
/// 0 means the end. An error ends the reading.
using ByteReader = std::function<vorn::Result<size_t>(char* buf, size_t n)>;

/// Reads `r` to its end and returns `prefix` followed by the 20-byte SHA-1
/// of everything read. On a read error the error is returned with an empty
/// value.
vorn::Result<std::string> CalSha1(std::string prefix, const ByteReader& r);

/// The content hash of the file at `filename`. The block count comes from
/// the file's size as the file system reports it when opened; a file of at
/// most one block is then hashed to its end, a larger one block by block.
/// The file is streamed through a fixed buffer and closed before return.
/// Errors of open, stat and read carry the operation, the path and the
/// system's text ("open /x/y: no such file or directory"); the value is
/// then empty.
vorn::Result<std::string> GetEtag(const std::string& filename);

}  // namespace vorn::codec
