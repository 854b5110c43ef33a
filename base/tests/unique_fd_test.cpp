/*
 * Follows one descriptor at a time through UniqueFd, asking the kernel with fcntl whether it is
 * still open.
 */
#include "qela/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace qela {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhetherMovedResetOrDestroyed) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd c(raw);
  const int given = c.release();
  EXPECT_TRUE(isOpen(given));
  // After release() c no longer owns the descriptor, so it takes it back for the empty reset() to
  // close.
  c.reset(given);
  c.reset();
  EXPECT_FALSE(isOpen(given));
}

}  // namespace
}  // namespace qela
