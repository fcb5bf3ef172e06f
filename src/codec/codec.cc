/*
 * Computes SHA-1 digests, HMAC-SHA1 codes and CRC-32 checksums, and converts bytes to and from
 * base64. The two hash classes wrap OpenSSL contexts and take input in pieces through Update. A
 * failure is stored in `err_`, turns later updates into no-ops and comes out of Final, so a caller
 * has one result to check. Sha1 can be used again after Final, HmacSha1 cannot. The base64
 * functions share their alphabets, from which the decoder derives its lookup tables.
 */
#include "codec/codec.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>

namespace vorn::codec {
namespace {

// The crypto library keeps its reasons in a per-thread queue; take them all
// so that a later, unrelated failure does not report a stale one.
Error CryptoError(std::string_view what) {
  std::string text(what);
  unsigned long code;
  bool first = true;
  // ERR_get_error removes the oldest entry, so reasons appear in the order they were raised, as in
  // "sha1: init: first; second". With an empty queue the text is just `what`.
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += first ? ": " : "; ";
    text += buf;
    first = false;
  }
  return Error::Msg(std::move(text));
}

}  // namespace

void Sha1::CtxFree::operator()(evp_md_ctx_st* ctx) const {
  EVP_MD_CTX_free(ctx);
}

Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) {
  // A constructor returns no result, so failure to allocate or initialise is kept for Final to
  // report.
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha1(), nullptr) != 1) {
    err_ = CryptoError("sha1: init");
  }
}

Sha1::~Sha1() = default;
Sha1::Sha1(Sha1&&) noexcept = default;
Sha1& Sha1::operator=(Sha1&&) noexcept = default;

// Zero-length input is skipped, so an empty view with a null pointer never reaches the library.
void Sha1::Update(const void* data, size_t n) {
  if (!err_ && n != 0 && EVP_DigestUpdate(ctx_.get(), data, n) != 1) {
    err_ = CryptoError("sha1: update");
  }
}

Result<std::string> Sha1::Final() {
  if (err_) return err_;
  std::string digest(kSha1Size, '\0');
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(),
                         reinterpret_cast<unsigned char*>(digest.data()),
                         &len) != 1 ||
      len != kSha1Size) {
    err_ = CryptoError("sha1: final");
    return err_;
  }
  // Starts a new digest at once, so the next Update begins a fresh message. If this fails, the
  // digest already computed is still returned and the error appears at the next Final.
  if (EVP_DigestInit_ex(ctx_.get(), EVP_sha1(), nullptr) != 1) {
    err_ = CryptoError("sha1: init");
  }
  return digest;
}

Result<std::string> Sha1Sum(std::string_view data) {
  Sha1 h;
  h.Update(data);
  return h.Final();
}

void HmacSha1::CtxFree::operator()(evp_mac_ctx_st* ctx) const {
  EVP_MAC_CTX_free(ctx);
}

// Each early return leaves `err_` set, which keeps Update and Final from using a context that is
// missing or not initialised.
HmacSha1::HmacSha1(std::string_view key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) {
    err_ = CryptoError("hmac-sha1: fetch");
    return;
  }
  ctx_.reset(EVP_MAC_CTX_new(mac));
  EVP_MAC_free(mac);  // the context holds its own reference
  if (!ctx_) {
    err_ = CryptoError("hmac-sha1: new");
    return;
  }
  char digest_name[] = "SHA1";
  // A length of 0 tells OpenSSL to measure the digest name itself. The array must end with the
  // construct_end entry, which marks where reading stops.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end()};
  // A null key would mean "keep the previous key"; an empty key must still
  // be passed as a valid pointer.
  static constexpr unsigned char kNoKey = 0;
  const unsigned char* k =
      key.empty() ? &kNoKey
                  : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(ctx_.get(), k, key.size(), params) != 1) {
    err_ = CryptoError("hmac-sha1: init");
  }
}

HmacSha1::~HmacSha1() = default;
HmacSha1::HmacSha1(HmacSha1&&) noexcept = default;
HmacSha1& HmacSha1::operator=(HmacSha1&&) noexcept = default;

void HmacSha1::Update(const void* data, size_t n) {
  if (!err_ && n != 0 &&
      EVP_MAC_update(ctx_.get(), static_cast<const unsigned char*>(data), n) !=
          1) {
    err_ = CryptoError("hmac-sha1: update");
  }
}

Result<std::string> HmacSha1::Final() {
  if (err_) return err_;
  std::string mac(kSha1Size, '\0');
  size_t len = 0;
  if (EVP_MAC_final(ctx_.get(), reinterpret_cast<unsigned char*>(mac.data()),
                    &len, mac.size()) != 1 ||
      len != kSha1Size) {
    err_ = CryptoError("hmac-sha1: final");
    return err_;
  }
  // The key setup is spent once the code is out. Storing this error makes a second Final fail and
  // further updates do nothing, instead of yielding a code over unclear input.
  err_ = Error::Msg("hmac-sha1: already finalised");
  return mac;
}

Result<std::string> HmacSha1Sum(std::string_view key, std::string_view data) {
  HmacSha1 h(key);
  h.Update(data);
  return h.Final();
}

// Continues from `crc`, so a long input can be summed in parts by passing each result to the next
// call, starting at 0. Empty data returns `crc` unchanged: the loop is skipped, and zlib is not
// called with a null pointer, which would return its initial value instead.
uint32_t Crc32Update(uint32_t crc, std::string_view data) {
  // zlib takes a 32-bit length; feed longer inputs in pieces.
  uLong c = crc;
  while (!data.empty()) {
    const size_t n = std::min<size_t>(data.size(), UINT_MAX);
    c = crc32(c, reinterpret_cast<const Bytef*>(data.data()),
              static_cast<uInt>(n));
    data.remove_prefix(n);
  }
  return static_cast<uint32_t>(c);
}

namespace {

constexpr std::string_view kStdChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view Chars(Base64 enc) {
  return enc.alphabet == Base64::Alphabet::kUrl ? kUrlChars : kStdChars;
}

// Valid entries are 0 to 63, so this marker cannot be mistaken for one.
constexpr uint8_t kInvalid = 0xff;

// Character -> 6-bit value, kInvalid for anything outside the alphabet.
std::array<uint8_t, 256> DecodeTable(std::string_view chars) {
  std::array<uint8_t, 256> t;
  t.fill(kInvalid);
  for (size_t i = 0; i < chars.size(); ++i) {
    // The cast matters where char is signed: a byte above 127 would otherwise become a negative
    // index.
    t[static_cast<unsigned char>(chars[i])] = static_cast<uint8_t>(i);
  }
  return t;
}

Error IllegalAt(size_t pos) {
  return Error::Msg("illegal base64 data at input byte " + std::to_string(pos));
}

}  // namespace

std::string Base64Encode(std::string_view data, Base64 enc) {
  const std::string_view chars = Chars(enc);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. Without
  // padding this may be slightly more than needed.
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
    out += chars[v & 63];
  }
  const size_t rest = n - i;
  // One leftover byte yields two characters and two leftover bytes yield three, with the missing
  // low bits as zeros. "M" (77) gives the values 19 and 16, so "TQ", then "==" if padding is on.
  if (rest != 0) {
    uint32_t v = p[i] << 16;
    if (rest == 2) v |= p[i + 1] << 8;
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    if (rest == 2) out += chars[(v >> 6) & 63];
    if (enc.padding) out.append(3 - rest, '=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64 enc) {
  // Built on the first call and shared by later ones.
  static const std::array<uint8_t, 256> kStdTable = DecodeTable(kStdChars);
  static const std::array<uint8_t, 256> kUrlTable = DecodeTable(kUrlChars);
  const auto& table =
      enc.alphabet == Base64::Alphabet::kUrl ? kUrlTable : kStdTable;

  // Split off the padding first so that every character of `body` must be
  // in the alphabet.
  std::string_view body = text;
  // Padded text must come in groups of four: six characters are rejected at byte 4, where the
  // short group starts.
  if (enc.padding) {
    // Reported at the start of the incomplete group.
    if (text.size() % 4 != 0) return IllegalAt(text.size() / 4 * 4);
    size_t pads = 0;
    // A valid last group has at most two pads. A further '=' stays in `body` and fails the
    // alphabet check: "A===" leaves "A=" and is reported at byte 1.
    while (pads < 2 && !body.empty() && body.back() == '=') {
      body.remove_suffix(1);
      ++pads;
    }
  }

  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    const uint8_t v = table[static_cast<unsigned char>(body[i])];
    if (v == kInvalid) return IllegalAt(i);
    // Fewer than 8 bits wait between rounds: over four characters `bits` goes 6, 4, 2, 0 and three
    // bytes come out. Older bits shift out of the top of the unsigned value, which is harmless
    // because they have already been written.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // One character alone carries only 6 bits: no input encodes to that.
  if (body.size() % 4 == 1) return IllegalAt(body.size() - 1);
  return out;
}

}  // namespace vorn::codec
