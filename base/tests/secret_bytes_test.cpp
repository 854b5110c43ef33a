/*
 * Checks that SecretBytes keeps its contents through moves and resizes, that constantTimeEqual
 * compares length as well as bytes, and that QELA_TRY_ASSIGN hands a failure on to the caller.
 */
#include "qela/secret_bytes.h"

#include <gtest/gtest.h>

#include "qela/result.h"

namespace qela {
namespace {

TEST(SecretBytes, MovedFromIsEmptyAndTargetKeepsBytes) {
  SecretBytes a(std::vector<std::uint8_t>{1, 2, 3});
  SecretBytes b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT: checking the moved-from state on purpose
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[2], 3);
}

TEST(SecretBytes, ResizeKeepsPrefixAndZeroFillsGrowth) {
  SecretBytes a(std::vector<std::uint8_t>{9, 8});
  a.resize(64);
  ASSERT_EQ(a.size(), 64u);
  EXPECT_EQ(a[0], 9);
  EXPECT_EQ(a[1], 8);
  EXPECT_EQ(a[63], 0);
  a.resize(1);
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], 9);
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  const std::vector<std::uint8_t> x{1, 2, 3}, y{1, 2, 4}, z{1, 2};
  EXPECT_TRUE(constantTimeEqual(x, x));
  EXPECT_FALSE(constantTimeEqual(x, y));
  // z is a prefix of x, so only the length tells them apart.
  EXPECT_FALSE(constantTimeEqual(x, z));
  EXPECT_TRUE(constantTimeEqual(std::span<const std::uint8_t>(), std::span<const std::uint8_t>()));
}

enum class Kind { a, b };

Result<int, Kind> half(int v) {
  if (v % 2 != 0) return Err{Kind::b};
  return v / 2;
}

Result<int, Kind> quarter(int v) {
  QELA_TRY_ASSIGN(h, half(v));
  return half(h);
}

TEST(Result, TryPropagatesTheFirstError) {
  // 8 halves to 4 and then to 2; 6 halves to 3, which the second call refuses; 3 fails in the
  // first call, before h exists.
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error(), Kind::b);
  EXPECT_EQ(quarter(3).error(), Kind::b);
}

}  // namespace
}  // namespace qela
