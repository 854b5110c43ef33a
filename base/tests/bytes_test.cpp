#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qela/base64.h"
#include "qela/base64url.h"
#include "qela/byte_reader.h"
#include "qela/byte_writer.h"
#include "qela/hex.h"

namespace qela {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 4648, section 10, in the URL alphabet and without padding.
TEST(Base64Url, MatchesTheRfcVectorsBothWays) {
  const struct {
    const char* plain;
    const char* encoded;
  } kCases[] = {{"", ""},           {"f", "Zg"},          {"fo", "Zm8"},         {"foo", "Zm9v"},
                {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : kCases) {
    EXPECT_EQ(encodeBase64Url(bytesOf(c.plain)), c.encoded);
    EXPECT_EQ(decodeBase64Url(c.encoded, 64), bytesOf(c.plain)) << c.encoded;
  }
  const std::vector<std::uint8_t> high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(encodeBase64Url(high), "-_-_");
  EXPECT_EQ(decodeBase64Url("-_-_", 3), high);
}

TEST(Base64Url, RefusesEveryNonCanonicalText) {
  const char* kBad[] = {
      "Zg==",   // padding
      "Zm9v+",  // standard alphabet
      "Zm9/",   // standard alphabet
      "Z",      // one leftover character holds no byte
      "Zh",     // non-zero bits after the last byte
      "Zm9",    // likewise, for a text of 3 mod 4
      "Zm 9v",  // white space
  };
  for (const char* text : kBad) {
    EXPECT_FALSE(decodeBase64Url(text, 64).has_value()) << text;
  }
}

TEST(Base64Url, RefusesMoreThanTheLimit) {
  EXPECT_TRUE(decodeBase64Url("Zm9vYmFy", 6).has_value());
  EXPECT_FALSE(decodeBase64Url("Zm9vYmFy", 5).has_value());
  EXPECT_FALSE(decodeBase64Url("Zm9vYg", 3).has_value());
}

TEST(Base64Url, TakesPaddingOnlyWhereItCompletesTheLastGroup) {
  EXPECT_EQ(decodeBase64UrlPaddingOptional("Zg==", 64), bytesOf("f"));
  EXPECT_EQ(decodeBase64UrlPaddingOptional("Zm8=", 64), bytesOf("fo"));
  EXPECT_EQ(decodeBase64UrlPaddingOptional("Zm8", 64), bytesOf("fo"));
  EXPECT_EQ(decodeBase64UrlPaddingOptional("Zm9v", 64), bytesOf("foo"));
  const char* kBad[] = {"Zg=", "Zm9v====", "Zm9v=", "Zg===", "Z===", "Zm=8", "Zh=="};
  for (const char* text : kBad) {
    EXPECT_FALSE(decodeBase64UrlPaddingOptional(text, 64).has_value()) << text;
  }
}

// RFC 4648, section 10, in the standard alphabet with padding.
TEST(Base64, MatchesTheRfcVectorsBothWays) {
  const struct {
    const char* plain;
    const char* encoded;
  } kCases[] = {{"", ""},
                {"f", "Zg=="},
                {"fo", "Zm8="},
                {"foo", "Zm9v"},
                {"foob", "Zm9vYg=="},
                {"fooba", "Zm9vYmE="},
                {"foobar", "Zm9vYmFy"}};
  for (const auto& c : kCases) {
    EXPECT_EQ(encodeBase64(bytesOf(c.plain)), c.encoded);
    EXPECT_EQ(decodeBase64(c.encoded, 64), bytesOf(c.plain)) << c.encoded;
  }
  const std::vector<std::uint8_t> high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(encodeBase64(high), "+/+/");
  EXPECT_EQ(decodeBase64("+/+/", 3), high);
}

TEST(Base64, RefusesEveryNonCanonicalText) {
  const char* kBad[] = {
      "Zg",        // padding missing
      "Zm8",       // likewise
      "Zg=",       // padding cut short
      "Zg===",     // too much padding
      "====",      // padding alone
      "Z===",      // a character alone holds no byte
      "Zm=v",      // padding inside the text
      "Zg==Zg==",  // padding before the end
      "Zh==",      // non-zero bits after the last byte
      "Zm9=",      // likewise, with one "="
      "-_-_",      // URL alphabet
      "Zm 9v",     // white space
      "Zm9v\n",    // a line break
  };
  for (const char* text : kBad) {
    EXPECT_FALSE(decodeBase64(text, 64).has_value()) << text;
  }
}

TEST(Base64, RefusesMoreThanTheLimit) {
  EXPECT_TRUE(decodeBase64("Zm9vYmFy", 6).has_value());
  EXPECT_FALSE(decodeBase64("Zm9vYmFy", 5).has_value());
  EXPECT_TRUE(decodeBase64("Zm9vYg==", 4).has_value());
  EXPECT_FALSE(decodeBase64("Zm9vYg==", 3).has_value());
}

TEST(Hex, EncodesLowerCaseAndReadsOnlyThat) {
  const std::vector<std::uint8_t> b = {0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(toHex(b), "007fabff");
  EXPECT_EQ(fromHex("007fabff"), b);
  EXPECT_FALSE(fromHex("007FABFF").has_value());
  EXPECT_FALSE(fromHex("007").has_value());
  EXPECT_FALSE(fromHex("0g").has_value());
  EXPECT_TRUE(isLowerHex("0123456789abcdef", 16));
  EXPECT_FALSE(isLowerHex("0123456789abcdeF", 16));
  EXPECT_FALSE(isLowerHex("0123456789abcdef", 15));
  std::uint8_t text[8];
  hexInto(b, text);
  EXPECT_EQ(std::string(text, text + 8), "007fabff");
  std::uint8_t two[2];
  EXPECT_TRUE(fromHexInto("beef", two));
  EXPECT_EQ(two[0], 0xbe);
  EXPECT_FALSE(fromHexInto("beefee", two));
}

TEST(ByteReader, ReadsBothByteOrdersWhatTheWriterWrote) {
  std::vector<std::uint8_t> buf;
  ByteWriter w(buf);
  w.u8(0x01);
  w.u16be(0x0203);
  w.u32be(0x04050607);
  w.u64le(0x08090a0b0c0d0e0fULL);
  w.text("xy");
  EXPECT_EQ(toHex(buf), "010203040506070f0e0d0c0b0a09087879");
  ByteReader r(buf);
  EXPECT_EQ(r.u8(), 0x01);
  EXPECT_EQ(r.u16be(), 0x0203);
  EXPECT_EQ(r.u32be(), 0x04050607u);
  EXPECT_EQ(r.u64le(), 0x08090a0b0c0d0e0fULL);
  EXPECT_FALSE(r.finish());
  EXPECT_EQ(r.fixed<2>()[1], 'y');
  EXPECT_TRUE(r.finish());
}

TEST(ByteReader, AReadPastTheEndFailsEveryLaterRead) {
  const std::vector<std::uint8_t> buf = {1, 2, 3};
  ByteReader r(buf);
  EXPECT_EQ(r.u32le(), 0u);
  EXPECT_FALSE(r.ok());
  // The three bytes are still there, but a failed reader yields nothing more.
  EXPECT_EQ(r.u8(), 0);
  EXPECT_TRUE(r.bytes(1).empty());
  EXPECT_FALSE(r.finish());
}

}  // namespace
}  // namespace qela
