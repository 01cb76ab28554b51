/*
 * Checks on real descriptors that a UniqueFd closes what it owns once, and no longer after giving
 * it away. The helpers open /dev/null and ask the kernel whether a number is still open.
 */
#include "qv/base/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace qv::base {
namespace {

bool is_open(int fd) {
  // F_GETFD only reads the descriptor flags, so the probe changes nothing; it fails with EBADF on
  // a closed number.
  return ::fcntl(fd, F_GETFD) >= 0;
}

int open_null() {
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(UniqueFdTest, OwnershipMovesAndEveryWayOutClosesExactlyOnce) {
  const int first = open_null();
  ASSERT_GE(first, 0);
  {
    UniqueFd owner(first);
    UniqueFd moved(std::move(owner));
    EXPECT_FALSE(owner);
    EXPECT_EQ(moved.get(), first);
    UniqueFd assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get(), first);
    EXPECT_TRUE(is_open(first));
  }
  EXPECT_FALSE(is_open(first));

  // reset closes the old descriptor and holds the new one; release gives it away open.
  UniqueFd owner(open_null());
  const int old = owner.get();
  // Opened while `old` is still open, so the kernel cannot give both the same number and the check
  // on `old` after reset stays meaningful.
  const int next = open_null();
  owner.reset(next);
  EXPECT_FALSE(is_open(old));
  EXPECT_EQ(owner.release(), next);
  EXPECT_FALSE(owner);
  EXPECT_TRUE(is_open(next));
  ::close(next);
}

TEST(UniqueFdTest, CloseReportsItsResultAndDuplicateIsIndependent) {
  UniqueFd owner(open_null());
  auto copy = UniqueFd::duplicate(owner.get());
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_NE(copy->get(), owner.get());
  EXPECT_TRUE(::fcntl(copy->get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(owner.close(), 0);
  EXPECT_TRUE(is_open(copy->get()));
  // Cleared so that the EBADF below must come from the second close.
  errno = 0;
  EXPECT_EQ(owner.close(), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(UniqueFd::duplicate(-1));
}

}  // namespace
}  // namespace qv::base
