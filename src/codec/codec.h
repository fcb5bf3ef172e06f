// Digests, checksums and text encodings: SHA-1, HMAC-SHA1, CRC-32 (IEEE)
// and base64 with the standard and the URL-safe alphabets.
//
// Digests are returned as raw bytes in a std::string (20 bytes for SHA-1 and
// HMAC-SHA1). Hashers are move-only and not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

// OpenSSL's context types, so that callers need not include OpenSSL.
struct evp_md_ctx_st;
struct evp_mac_ctx_st;

namespace vorn::codec {

using vorn::Error;
using vorn::Result;

/// Length in bytes of a SHA-1 or HMAC-SHA1 digest.
inline constexpr size_t kSha1Size = 20;

/// Incremental SHA-1.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(Sha1&&) noexcept;
  Sha1& operator=(Sha1&&) noexcept;

  void Update(const void* data, size_t n);
  void Update(std::string_view data) { Update(data.data(), data.size()); }

  /// The 20-byte digest of everything fed since construction or the last
  /// Final, after which the hasher starts over on a new message. An error
  /// means the crypto library failed (it then stays failed).
  Result<std::string> Final();

 private:
  struct CtxFree {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, CtxFree> ctx_;
  Error err_;
};

/// One-shot SHA-1 of `data`: 20 raw bytes.
Result<std::string> Sha1Sum(std::string_view data);

/// Incremental HMAC-SHA1 (RFC 2104). The key is handed to the crypto
/// library at construction and not kept by this object. One message per
/// object: after Final, further Update and Final calls fail.
class HmacSha1 {
 public:
  explicit HmacSha1(std::string_view key);
  ~HmacSha1();
  HmacSha1(HmacSha1&&) noexcept;
  HmacSha1& operator=(HmacSha1&&) noexcept;

  void Update(const void* data, size_t n);
  void Update(std::string_view data) { Update(data.data(), data.size()); }

  /// The 20-byte MAC of everything fed. An error means the crypto library
  /// failed or Final was already called.
  Result<std::string> Final();

 private:
  struct CtxFree {
    void operator()(evp_mac_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_mac_ctx_st, CtxFree> ctx_;
  Error err_;
};

/// One-shot HMAC-SHA1 of `data` keyed with `key`: 20 raw bytes.
Result<std::string> HmacSha1Sum(std::string_view key, std::string_view data);

/// CRC-32 with the IEEE polynomial (as zlib and gzip compute it).
/// Incremental: Crc32Update(Crc32Update(0, a), b) == Crc32(a + b).
uint32_t Crc32Update(uint32_t crc, std::string_view data);
inline uint32_t Crc32(std::string_view data) { return Crc32Update(0, data); }

/// A base64 variant of RFC 4648: the alphabet and whether "=" pads the text
/// to a multiple of 4 characters.
struct Base64 {
  enum class Alphabet { kStd, kUrl };  // "+/" or "-_" for values 62 and 63
  Alphabet alphabet;
  bool padding;
};
inline constexpr Base64 kBase64Std{Base64::Alphabet::kStd, true};
inline constexpr Base64 kBase64RawStd{Base64::Alphabet::kStd, false};
inline constexpr Base64 kBase64Url{Base64::Alphabet::kUrl, true};
inline constexpr Base64 kBase64RawUrl{Base64::Alphabet::kUrl, false};

std::string Base64Encode(std::string_view data, Base64 enc);

/// Decodes `text` of variant `enc`. Fails with "illegal base64 data at input
/// byte N" on a character outside the alphabet (including line breaks and
/// the other variant's "+/" or "-_"), on padding that is missing, misplaced
/// or present where the variant has none, and on a length that no input can
/// produce. Unused low bits of the last character are ignored.
Result<std::string> Base64Decode(std::string_view text, Base64 enc);

}  // namespace vorn::codec
