#include "qv/netext/socket_holders.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace qv::netext {
namespace {

// Sockets made here and held by a child as well; this process is never their holder.
class SocketHoldersTest : public ::testing::Test {
 protected:
  static constexpr int kPairs = 100;

  void SetUp() override {
    for (int i = 0; i < kPairs; ++i) {
      int pair[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
      for (const int fd : pair) {
        struct stat status {};
        ASSERT_EQ(::fstat(fd, &status), 0);
        descriptors_.push_back(fd);
        inodes_.push_back(static_cast<std::uint32_t>(status.st_ino));
      }
    }
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      ::close(hold[1]);
      char byte = 0;
      (void)::read(hold[0], &byte, 1);
      ::_exit(0);
    }
    ::close(hold[0]);
    release_ = hold[1];
  }

  void TearDown() override {
    if (child_ > 0) end_child();
    for (const int fd : descriptors_) ::close(fd);
  }

  void end_child() {
    ::close(release_);
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
  }

  pid_t child_ = -1;
  int release_ = -1;
  std::vector<int> descriptors_;
  std::vector<std::uint32_t> inodes_;
};

TEST_F(SocketHoldersTest, OneScanFindsTheHolderOfEverySocketItPassed) {
  SocketHolders holders;
  EXPECT_EQ(holders.holder(inodes_.front(), ::getuid()), child_);
  EXPECT_GE(holders.remembered(), inodes_.size() - 1);
  // Every other socket of the child is found without another scan.
  for (std::size_t i = 1; i < inodes_.size(); ++i) {
    ASSERT_EQ(holders.holder(inodes_[i], ::getuid()), child_) << i;
  }
  EXPECT_EQ(holders.scans(), 1u);
}

TEST_F(SocketHoldersTest, ARememberedHolderThatEndedIsNotGiven) {
  SocketHolders holders;
  ASSERT_EQ(holders.holder(inodes_.front(), ::getuid()), child_);
  end_child();
  EXPECT_EQ(holders.holder(inodes_.back(), ::getuid()), std::nullopt);
}

TEST_F(SocketHoldersTest, TheHolderIsFoundUnderAnotherOwnerAndWithinABoundedMemory) {
  SocketHolders holders(16);
  // The owner given is wrong: the processes of every other uid are read next.
  EXPECT_EQ(holders.holder(inodes_[5], ::getuid() + 1), child_);
  EXPECT_EQ(holders.scans(), 2u);
  EXPECT_LE(holders.remembered(), 16u);
  // Found whether the bound kept it or not.
  EXPECT_EQ(holders.holder(inodes_[7], ::getuid()), child_);
}

}  // namespace
}  // namespace qv::netext
