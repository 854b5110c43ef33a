/*
 * Checks both digest functions against known SHA-256 results, as raw bytes in one test and as hex
 * text in the other.
 */
#include "qela/host/hashing/sha256.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace qela::host {
namespace {

// The span borrows the string's storage. A temporary such as the one made from "abc" is fine,
// since it lives until the end of the full expression that hashes it.
std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Sha256, MatchesTheFipsVector) {
  auto digest = sha256(bytesOf("abc"));
  // Asserted rather than expected, since dereferencing an empty optional below would be undefined.
  ASSERT_TRUE(digest.has_value());
  const std::array<std::uint8_t, 32> expected = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea,
                                                 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                                                 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c,
                                                 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(*digest, expected);
}

TEST(Sha256Hex, WritesTheFipsVectorsAsLowerCaseHex) {
  // FIPS 180-2, appendix B.1, and the digest of the empty message.
  const struct {
    std::string message;
    const char* hex;
  } cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256Hex(bytesOf(c.message)), std::optional<std::string>(c.hex)) << c.message;
  }
}

}  // namespace
}  // namespace qela::host
