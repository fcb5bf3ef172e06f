/*
 * Turns random bytes into hex or alphanumeric strings, renders epoch seconds as UTC text and reads
 * bounded decimal integers. Both string makers draw on one byte source.
 */
#include "local/state/text.h"

#include <openssl/rand.h>

#include <ctime>
#include <random>

namespace vorn::local {

namespace {

std::string RandomBytes(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()),
                 static_cast<int>(n)) != 1) {
    // The system generator is what OpenSSL failed to read; fall back to the
    // platform's own device.
    std::random_device rd;
    for (char& c : bytes) c = static_cast<char>(rd() & 0xff);
  }
  return bytes;
}

}  // namespace

std::string RandomHex(size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : RandomBytes(n)) {
    // High nibble first: byte 0xA7 becomes "a7".
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

std::string RandomAlnum(size_t n) {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // 248 is the largest multiple of 62 below 256: no bias.
  while (out.size() < n) {
    // Bytes 248 to 255 are dropped, so a batch can fall short and the outer loop draws again; 247
    // maps to index 61, '9'.
    for (unsigned char c : RandomBytes(n)) {
      if (c < 248 && out.size() < n) out += kChars[c % 62];
    }
  }
  return out;
}

std::string FormatUtc(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

bool ParseInt(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  // At most 18 digits, leading zeros included, keep v below 10^18, so int64_t cannot overflow. A
  // lone sign is refused, and out stays untouched on failure.
  if (i == s.size() || s.size() - i > 18) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = neg ? -v : v;
  return true;
}

}  // namespace vorn::local
