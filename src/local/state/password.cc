#include "local/state/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

namespace vorn::local {
namespace {

constexpr std::string_view kScheme = "scrypt";
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
// What a stored hash may ask of a check: up to four times the work of the
// parameters written here, so that stronger ones can still be read, and
// never the minutes a tampered row would ask for.
constexpr uint64_t kMaxWork = 4 * kScryptN * kScryptR * kScryptP;
// The longest decimal parameter read; longer is absurd anyway.
constexpr size_t kMaxDigits = 10;

struct ParsedHash {
  uint64_t n = 0;
  uint64_t r = 0;
  uint64_t p = 0;
  std::string salt;  // bytes
  std::string hash;  // bytes
};

std::string ToHex(const unsigned char* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes of exactly `bytes` bytes of lowercase hex; nullopt otherwise.
std::optional<std::string> FromHex(std::string_view hex, size_t bytes) {
  if (hex.size() != 2 * bytes) return std::nullopt;
  std::string out(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) {
    const int hi = HexDigit(hex[2 * i]);
    const int lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// A positive decimal number without sign or leading zero.
std::optional<uint64_t> Param(std::string_view text) {
  if (text.empty() || text.size() > kMaxDigits || text[0] == '0') {
    return std::nullopt;
  }
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// Whether OpenSSL would run N, r, p within kScryptMaxMem (its own count:
// 128 r (N + 2) bytes of scratch and 128 r p of blocks) and within
// kMaxWork. Each bound is checked before a product could overflow.
bool SoundParams(uint64_t n, uint64_t r, uint64_t p) {
  if (n < 2 || (n & (n - 1)) != 0) return false;
  constexpr uint64_t kBlocks = kScryptMaxMem / 128;  // of 128 r bytes each
  if (r > kBlocks / (n + 2)) return false;
  if (p > (kBlocks - r * (n + 2)) / r) return false;
  return p <= kMaxWork / (n * r);
}

std::optional<ParsedHash> Parse(std::string_view stored) {
  std::array<std::string_view, 6> fields;
  size_t count = 0;
  for (size_t start = 0;;) {
    const size_t dollar = stored.find('$', start);
    if (count == fields.size()) return std::nullopt;
    fields[count++] = stored.substr(start, dollar - start);
    if (dollar == std::string_view::npos) break;
    start = dollar + 1;
  }
  if (count != fields.size() || fields[0] != kScheme) return std::nullopt;
  const std::optional<uint64_t> n = Param(fields[1]);
  const std::optional<uint64_t> r = Param(fields[2]);
  const std::optional<uint64_t> p = Param(fields[3]);
  if (!n || !r || !p || !SoundParams(*n, *r, *p)) return std::nullopt;
  std::optional<std::string> salt = FromHex(fields[4], kSaltBytes);
  std::optional<std::string> hash = FromHex(fields[5], kHashBytes);
  if (!salt || !hash) return std::nullopt;
  return ParsedHash{*n, *r, *p, std::move(*salt), std::move(*hash)};
}

bool Derive(std::string_view password, std::string_view salt, uint64_t n,
            uint64_t r, uint64_t p, unsigned char* key) {
  return EVP_PBE_scrypt(password.data(), password.size(),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        salt.size(), n, r, p, kScryptMaxMem, key,
                        kHashBytes) == 1;
}

}  // namespace

vorn::Result<std::string> HashPassword(std::string_view password) {
  std::array<unsigned char, kSaltBytes> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return vorn::Error::Msg("cannot hash a password: no random salt");
  }
  std::array<unsigned char, kHashBytes> key{};
  const std::string_view salt_bytes(reinterpret_cast<const char*>(salt.data()),
                                    salt.size());
  if (!Derive(password, salt_bytes, kScryptN, kScryptR, kScryptP, key.data())) {
    return vorn::Error::Msg("cannot hash a password: scrypt failed");
  }
  return std::string(kScheme) + "$" + std::to_string(kScryptN) + "$" +
         std::to_string(kScryptR) + "$" + std::to_string(kScryptP) + "$" +
         ToHex(salt.data(), salt.size()) + "$" + ToHex(key.data(), key.size());
}

vorn::Result<std::vector<std::string>> HashPasswords(
    const std::vector<std::string>& passwords, size_t threads) {
  std::vector<std::string> out(passwords.size());
  std::atomic<size_t> next{0};
  std::mutex failure_mu;  // guards failure
  vorn::Error failure;
  auto work = [&] {
    for (size_t i = next++; i < passwords.size(); i = next++) {
      vorn::Result<std::string> hash = HashPassword(passwords[i]);
      if (!hash.ok()) {
        std::lock_guard<std::mutex> lock(failure_mu);
        if (!failure) failure = hash.err;
        return;
      }
      out[i] = std::move(hash.value);
    }
  };
  const size_t workers =
      std::min(std::max<size_t>(threads, 1), passwords.size());
  std::vector<std::thread> pool;
  pool.reserve(workers);
  for (size_t i = 1; i < workers; ++i) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  if (failure) return failure;
  return out;
}

bool PasswordMatches(std::string_view stored, std::string_view password) {
  const std::optional<ParsedHash> parsed = Parse(stored);
  if (!parsed) return false;
  std::array<unsigned char, kHashBytes> key{};
  if (!Derive(password, parsed->salt, parsed->n, parsed->r, parsed->p,
              key.data())) {
    return false;
  }
  return CRYPTO_memcmp(key.data(), parsed->hash.data(), kHashBytes) == 0;
}

bool IsPasswordHash(std::string_view stored) {
  return Parse(stored).has_value();
}

}  // namespace vorn::local
