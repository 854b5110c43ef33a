#include "qela/result.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace qela {
namespace {

// Shaped like the crypto core's error: an optional kind beside a chain, and a private
// defaulted constructor. With such an error, GCC 12 at -O2 once compiled a success returned
// as `{}` into a failure.
class ChainedError {
 public:
  constexpr explicit ChainedError(std::uint8_t kind) noexcept : m_kind(kind), m_chain(1) {}
  constexpr std::optional<std::uint8_t> kind() const noexcept { return m_kind; }

 private:
  constexpr ChainedError() noexcept = default;
  std::optional<std::uint8_t> m_kind;
  std::uint8_t m_chain = 0;
};

[[gnu::noinline]] Status<ChainedError> succeedUnless(bool fail) {
  if (fail) return Err{ChainedError(2)};
  return {};
}

[[gnu::noinline]] Status<ChainedError> succeedByDefault(bool fail) {
  if (fail) return Err{ChainedError(3)};
  return Status<ChainedError>();
}

TEST(Status, ASuccessReturnedAsBracesOrADefaultReadsAsSuccess) {
  volatile bool fail = false;
  EXPECT_TRUE(succeedUnless(fail).ok());
  EXPECT_TRUE(succeedByDefault(fail).ok());
  fail = true;
  const Status<ChainedError> failed = succeedUnless(fail);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), 2);
  EXPECT_FALSE(succeedByDefault(fail).ok());
}

}  // namespace
}  // namespace qela
