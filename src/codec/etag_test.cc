/*
 * Checks the content hash on real files in a temporary directory, and the reader-based digest on
 * in-memory sources. Small inputs compare with literal values; larger ones compare with an
 * expectation rebuilt from one-shot SHA-1 and base64, so the streaming and block splitting are
 * tested against code that does neither. Failures must give the exact error text and an empty
 * value.
 */
#include "codec/etag.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/temp_dir.h"
#include "codec/codec.h"

namespace vorn::codec {
namespace {

constexpr size_t kBlock = static_cast<size_t>(kEtagBlockSize);

// Bytes that differ from block to block, so that a hash of the wrong range
// or of blocks in the wrong order shows.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // The state must not start at zero, because shifts and xors would keep it there. With a fixed
  // seed each call repeats the same sequence, so a shorter pattern is a prefix of a longer one.
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

std::string Sha1Of(std::string_view data) {
  Result<std::string> d = Sha1Sum(data);
  // An ASSERT would not compile here, as it returns without a value.
  EXPECT_TRUE(d.ok()) << d.err.Text();
  return d.value;
}

bool IsEtagText(const std::string& s) {
  if (s.size() != 28) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

class EtagTest : public ::testing::Test {
 protected:
  // Opening truncates, so tests can reuse the name "f". The temporary stream closes at the end of
  // its statement, which flushes the content before the path is returned.
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Must stay declared before dir_, whose initializer calls it: members are initialized in
  // declaration order.
  vorn::testing::TempDir tmp_{"etag_test"};
  std::filesystem::path dir_ = tmp_.path();
};

TEST_F(EtagTest, WorkedValues) {
  struct Case {
    const char* content;
    const char* etag;
  };
  // The first text can be traced by hand: 0x16, 0xa9, 0x99 split into 5, 42, 38, 25, which spell
  // "FqmZ".
  const Case cases[] = {
      {"abc", "FqmZPjZHBoFquj4lcXhQwmyc0Nid"},
      {"", "Fto5o-5ea0sNMlW_75VgGJCv2AcJ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Result<std::string> etag = GetEtag(Write("f", c.content));
    ASSERT_TRUE(etag.ok()) << etag.err.Text();
    EXPECT_EQ(etag.value, c.etag);
  }
}

TEST_F(EtagTest, BlockBoundaries) {
  const std::string data = Pattern(2 * kBlock + 7);
  const std::string_view all(data);
  struct Case {
    size_t size;
    std::string raw;  // marker and digest
  };
  // Exactly one block still uses the plain form. One byte more switches to the digest of digests,
  // whose second block is that single byte.
  const Case cases[] = {
      {kBlock - 1, "\x16" + Sha1Of(all.substr(0, kBlock - 1))},
      {kBlock, "\x16" + Sha1Of(all.substr(0, kBlock))},
      {kBlock + 1, "\x96" + Sha1Of(Sha1Of(all.substr(0, kBlock)) +
                                   Sha1Of(all.substr(kBlock, 1)))},
      {2 * kBlock + 7, "\x96" + Sha1Of(Sha1Of(all.substr(0, kBlock)) +
                                       Sha1Of(all.substr(kBlock, kBlock)) +
                                       Sha1Of(all.substr(2 * kBlock, 7)))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Result<std::string> etag = GetEtag(Write("f", data.substr(0, c.size)));
    ASSERT_TRUE(etag.ok()) << etag.err.Text();
    EXPECT_TRUE(IsEtagText(etag.value)) << etag.value;
    EXPECT_EQ(etag.value, Base64Encode(c.raw, kBase64RawUrl));
  }
}

TEST_F(EtagTest, ResultsUseTheUrlSafeAlphabet) {
  // Enough distinct inputs that "-" and "_" (and no "+", "/", "=") appear.
  bool saw_url_chars = false;
  // Each pass hashes a different length, 0 to 63 bytes, so the digests differ.
  for (int i = 0; i < 64; ++i) {
    Result<std::string> etag = GetEtag(Write("f", Pattern(i)));
    ASSERT_TRUE(etag.ok()) << etag.err.Text();
    EXPECT_TRUE(IsEtagText(etag.value)) << etag.value;
    saw_url_chars |= etag.value.find_first_of("-_") != std::string::npos;
  }
  EXPECT_TRUE(saw_url_chars);
}

TEST_F(EtagTest, ErrorsCarryOperationPathAndSystemText) {
  const std::string missing = (dir_ / "no" / "such").string();
  Result<std::string> etag = GetEtag(missing);
  EXPECT_EQ(etag.err.Text(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(etag.value.empty());

  // A directory opens but cannot be read.
  etag = GetEtag(dir_.string());
  // Opening a directory for reading succeeds, so the failure surfaces at the first read, and the
  // message must name that operation.
  EXPECT_EQ(etag.err.Text(), "read " + dir_.string() + ": is a directory");
  EXPECT_TRUE(etag.value.empty());
}

TEST(CalSha1Test, AppendsDigestOfEverythingRead) {
  const std::string data = Pattern(3 * 1024 * 1024 + 11);
  size_t pos = 0;
  size_t step = 1;
  // Short reads of growing size, as a pipe or socket would give.
  ByteReader r = [&](char* buf, size_t n) -> Result<size_t> {
    // The steps run 1, 4, 13, 40 until the buffer size n becomes the smaller bound. Once all data
    // is consumed the minimum is 0, which signals the end.
    const size_t k = std::min({n, step, data.size() - pos});
    std::copy_n(data.data() + pos, k, buf);
    pos += k;
    step = step * 3 + 1;
    return k;
  };
  Result<std::string> got = CalSha1("pre", r);
  ASSERT_TRUE(got.ok()) << got.err.Text();
  EXPECT_EQ(got.value, "pre" + Sha1Of(data));
}

TEST(CalSha1Test, ReadErrorGivesErrorAndNoBytes) {
  int calls = 0;
  ByteReader r = [&](char* buf, size_t n) -> Result<size_t> {
    // The first call delivers one byte and the second fails, so the error arrives when the hasher
    // already holds data.
    if (calls++ == 0) {
      buf[0] = 'x';
      return std::min<size_t>(n, 1);
    }
    return vorn::Error::Msg("read x: Input/output error");
  };
  Result<std::string> got = CalSha1("pre", r);
  EXPECT_EQ(got.err.Text(), "read x: Input/output error");
  // Not even the prefix "pre" may come back, or a caller could take it for a result.
  EXPECT_TRUE(got.value.empty());
}

}  // namespace
}  // namespace vorn::codec
