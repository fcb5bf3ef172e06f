// The small pieces of randomness, time and number reading that the wings
// of vorn-local share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::local {

/// `n` random bytes from the system's generator, as 2n lowercase hex digits.
std::string RandomHex(size_t n);
/// `n` random characters out of [A-Za-z0-9].
std::string RandomAlnum(size_t n);

/// "2006-01-02 15:04:05" in UTC.
std::string FormatUtc(int64_t seconds);

/// Parses a whole decimal integer (optional sign); false on anything else.
bool ParseInt(std::string_view s, int64_t* out);

}  // namespace vorn::local
