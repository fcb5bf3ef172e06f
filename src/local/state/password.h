// Account passwords as they are kept: scrypt hashes, never the passwords.
//
// A stored hash reads "scrypt$N$r$p$salt$hash": the scrypt cost N (a power
// of two), block size r and parallelism p in decimal, then the 16-byte
// salt and the 32-byte derived key, each as lowercase hex. Anything else
// (a password stored plainly by an older vorn-local or written by hand)
// is not a hash and matches no password.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorn::local {

/// The parameters HashPassword writes: 2^15, 8, 1, which take 32 MiB and
/// some tens of milliseconds per hash.
inline constexpr uint64_t kScryptN = uint64_t{1} << 15;
inline constexpr uint64_t kScryptR = 8;
inline constexpr uint64_t kScryptP = 1;
/// The most memory one hash or check may take. OpenSSL's own default
/// refuses kScryptN at r 8, which is why it is always passed.
inline constexpr uint64_t kScryptMaxMem = uint64_t{64} << 20;

/// The stored form of `password`, with a fresh random salt; an error when
/// the crypto library fails (no randomness, no memory).
vorn::Result<std::string> HashPassword(std::string_view password);

/// The stored forms of `passwords`, in their order, computed on at most
/// `threads` threads at once (1 at least); the first error when any fails.
vorn::Result<std::vector<std::string>> HashPasswords(
    const std::vector<std::string>& passwords, size_t threads);

/// Whether `password` is the one `stored` was made from. False for
/// anything that is not a well-formed hash, and for parameters that would
/// take more than kScryptMaxMem or much more work than kScryptN: a
/// tampered row never makes a check take minutes or gigabytes. Compares
/// in constant time.
bool PasswordMatches(std::string_view stored, std::string_view password);

/// Whether `stored` has the form of a hash (and sound parameters).
bool IsPasswordHash(std::string_view stored);

}  // namespace vorn::local
