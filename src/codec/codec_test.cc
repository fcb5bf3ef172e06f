/*
 * Checks the digests, the checksum and the base64 variants in two ways: against fixed expected
 * values, and against themselves, one-shot against incremental and encoding against decoding. Raw
 * digest bytes pass through a hex helper so that they compare with printable constants. The larger
 * tests loop over a table of cases, and a scoped trace labels the current row, because the line of
 * a failed check is the same for every row.
 */
#include "codec/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vorn::codec {
namespace {

// Iterates as unsigned char so that both table indices stay within 0 to 15: 0xda gives 13 and 10,
// "da". With a signed char the shift would produce a negative index.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Takes ints because a value such as 0xfb does not fit a signed char, and a braced list of char
// would reject it as narrowing.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(Sha1Test, FipsVectors) {
  struct Case {
    std::string data;
    const char* hex;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 20));
    Result<std::string> one = Sha1Sum(c.data);
    ASSERT_TRUE(one.ok()) << one.err.Text();
    EXPECT_EQ(Hex(one.value), c.hex);

    // Fed in uneven pieces, the incremental hasher gives the same digest.
    Sha1 h;
    // The pieces are 1, 2, 3 and so on bytes long, starting at 0, 1, 3, 6. For the 56-byte message
    // the last piece starts at 55, where substr clamps the step of 11 to the one byte left. Empty
    // data skips the loop, so Final runs without any Update.
    for (size_t pos = 0, step = 1; pos < c.data.size(); pos += step++) {
      h.Update(std::string_view(c.data).substr(pos, step));
    }
    Result<std::string> inc = h.Final();
    ASSERT_TRUE(inc.ok()) << inc.err.Text();
    EXPECT_EQ(Hex(inc.value), c.hex);
  }
}

TEST(Sha1Test, FinalStartsANewMessage) {
  Sha1 h;
  h.Update("ab");
  ASSERT_TRUE(h.Final().ok());
  // If anything of "ab" survived the first Final, this digest would not be the one of "abc" alone.
  h.Update("abc");
  EXPECT_EQ(Hex(h.Final().value), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Nothing was fed since the previous Final, so the result must be the digest of the empty
  // message.
  EXPECT_EQ(Hex(h.Final().value), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(HmacSha1Test, Rfc2202Vectors) {
  std::string key4;
  // The 25 bytes 0x01 to 0x19, in ascending order.
  for (int i = 1; i <= 25; ++i) key4 += static_cast<char>(i);
  struct Case {
    std::string key;
    std::string data;
    const char* hex;
  };
  // The key lengths matter: SHA-1 works on 64-byte blocks, and HMAC replaces a longer key by its
  // digest. The keys of 20, 4, 25 and 0 bytes are used directly, the 80-byte ones take the hashing
  // path.
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {key4, std::string(50, '\xcd'),
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size "
       "Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
      // An empty key is a valid key, not "no key".
      {"", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    Result<std::string> one = HmacSha1Sum(c.key, c.data);
    ASSERT_TRUE(one.ok()) << one.err.Text();
    EXPECT_EQ(Hex(one.value), c.hex);

    HmacSha1 h(c.key);
    // Two updates must equal one. For the empty message half is 0 and both updates pass zero
    // bytes, which must leave the MAC unchanged.
    const size_t half = c.data.size() / 2;
    h.Update(std::string_view(c.data).substr(0, half));
    h.Update(std::string_view(c.data).substr(half));
    Result<std::string> inc = h.Final();
    ASSERT_TRUE(inc.ok()) << inc.err.Text();
    EXPECT_EQ(Hex(inc.value), c.hex);
  }
}

TEST(HmacSha1Test, SecondFinalFails) {
  HmacSha1 h("Jefe");
  h.Update("x");
  ASSERT_TRUE(h.Final().ok());
  // The first Final ended the one message this object may compute. The second must report an error
  // and hand out no bytes that could be mistaken for a MAC.
  Result<std::string> again = h.Final();
  EXPECT_FALSE(again.ok());
  EXPECT_TRUE(again.value.empty());
}

TEST(Crc32Test, CheckValueAndIncremental) {
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32(""), 0u);
  // The finished checksum of "1234" serves as the start value for the rest, so a caller needs to
  // keep only that one number between pieces.
  EXPECT_EQ(Crc32Update(Crc32("1234"), "56789"), 0xCBF43926u);
  // The length is given explicitly: built from the literal alone, the view would end at the NUL
  // and be empty, with checksum 0.
  EXPECT_EQ(Crc32(std::string_view("\0", 1)), 0xD202EF8Du);
}

const char* Name(Base64 enc) {
  if (enc.alphabet == Base64::Alphabet::kStd) {
    return enc.padding ? "std" : "raw std";
  }
  return enc.padding ? "url" : "raw url";
}

TEST(Base64Test, Rfc4648Vectors) {
  struct Case {
    std::string data;
    const char* padded;  // the same in both alphabets
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (Base64 enc : {kBase64Std, kBase64RawStd, kBase64Url, kBase64RawUrl}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(Name(enc)) + " " + c.data);
      std::string want = c.padded;
      // Cuts at the first "=": "Zg==" becomes "Zg". For "Zm9v" find returns npos, and substr then
      // keeps the whole text.
      if (!enc.padding) want = want.substr(0, want.find('='));
      EXPECT_EQ(Base64Encode(c.data, enc), want);
      Result<std::string> back = Base64Decode(want, enc);
      ASSERT_TRUE(back.ok()) << back.err.Text();
      EXPECT_EQ(back.value, c.data);
    }
  }
}

TEST(Base64Test, AlphabetsDifferInTwoCharacters) {
  // Split into groups of six bits these three bytes are 62, 63, 62, 63, so the text consists
  // solely of the characters in which the alphabets differ.
  const std::string data = Bytes({0xfb, 0xff, 0xbf});
  struct Case {
    Base64 enc;
    const char* text;
  };
  const Case cases[] = {
      {kBase64Std, "+/+/"},
      {kBase64Url, "-_-_"},
      {kBase64RawStd, "+/+/"},
      {kBase64RawUrl, "-_-_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Name(c.enc));
    EXPECT_EQ(Base64Encode(data, c.enc), c.text);
    EXPECT_EQ(Base64Decode(c.text, c.enc).value, data);
  }
  // Two bytes leave a last group of four bits, filled up with zeros to 60, which is "8" in both
  // alphabets. Only the padded variant adds the "=".
  EXPECT_EQ(Base64Encode(Bytes({0xfb, 0xff}), kBase64Std), "+/8=");
  EXPECT_EQ(Base64Encode(Bytes({0xfb, 0xff}), kBase64RawUrl), "-_8");
}

TEST(Base64Test, RoundTripsEveryByteAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (Base64 enc : {kBase64Std, kBase64RawStd, kBase64Url, kBase64RawUrl}) {
    for (size_t len = 0; len <= 6; ++len) {
      // Seven starts, 0 to 222, for each length, so that the prefix holds different byte values.
      for (size_t start = 0; start + len <= all.size(); start += 37) {
        // Appending all 256 bytes makes the total 256 to 262 bytes. That covers each remainder
        // modulo 3, hence each form of the last group, and shifts every byte value through the
        // positions within a group.
        const std::string data = all.substr(start, len) + all;
        SCOPED_TRACE(std::string(Name(enc)) + " " + std::to_string(len));
        const std::string text = Base64Encode(data, enc);
        if (enc.padding) {
          EXPECT_EQ(text.size() % 4, 0u);
        }
        Result<std::string> back = Base64Decode(text, enc);
        ASSERT_TRUE(back.ok()) << back.err.Text();
        EXPECT_EQ(back.value, data);
      }
    }
  }
}

TEST(Base64Test, RejectsInvalidInput) {
  struct Case {
    const char* text;
    Base64 enc;
    const char* error;
  };
  // Where padding is at fault, the first "=" is named: "Zg=A" gives 2 although the stray letter is
  // at 3. Where the text stops short, it is the start of the incomplete group: "Zm9vYg" gives 4.
  // In "Zm9vY" the lone last character carries six bits, too few for a byte.
  const Case cases[] = {
      {"Zg", kBase64Std, "illegal base64 data at input byte 0"},
      {"Zm9vYg", kBase64Url, "illegal base64 data at input byte 4"},
      {"Zg==", kBase64RawStd, "illegal base64 data at input byte 2"},
      {"Zm8=", kBase64RawUrl, "illegal base64 data at input byte 3"},
      {"Z===", kBase64Std, "illegal base64 data at input byte 1"},
      {"====", kBase64Url, "illegal base64 data at input byte 0"},
      {"Zg=A", kBase64Std, "illegal base64 data at input byte 2"},
      {"Zg==Zg==", kBase64Std, "illegal base64 data at input byte 2"},
      {"Zm9vY", kBase64RawStd, "illegal base64 data at input byte 4"},
      {"Zm9v\nYmFy", kBase64RawStd, "illegal base64 data at input byte 4"},
      {"Zm9v YmE", kBase64RawStd, "illegal base64 data at input byte 4"},
      {"-_8=", kBase64Std, "illegal base64 data at input byte 0"},
      {"+/8=", kBase64Url, "illegal base64 data at input byte 0"},
      {"Zm\xc3\xa9", kBase64RawUrl, "illegal base64 data at input byte 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Name(c.enc)) + " " + c.text);
    Result<std::string> r = Base64Decode(c.text, c.enc);
    EXPECT_EQ(r.err.Text(), c.error);
    // "Zm9vYg" begins with a valid group for "foo", yet a failed decode must not return that
    // partial output.
    EXPECT_TRUE(r.value.empty());
  }
}

}  // namespace
}  // namespace vorn::codec
