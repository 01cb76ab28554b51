#include "qv/tunnel_extension/tun_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace qv::tunnel_extension {
namespace {

// Descriptors placed at chosen numbers, closed at the end of the test.
class Descriptors {
 public:
  ~Descriptors() {
    for (int fd : fds_) ::close(fd);
  }
  // Moves `fd` to `number`.
  int place(int fd, int number) {
    EXPECT_EQ(::dup2(fd, number), number);
    ::close(fd);
    fds_.push_back(number);
    return number;
  }

 private:
  std::vector<int> fds_;
};

int open_clone() {
  return ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
}

// A clone descriptor attached to a new TUN interface (needs CAP_NET_ADMIN).
int open_attached_tun() {
  const int fd = open_clone();
  if (fd < 0) return -1;
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, "qvutun%d", IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(TunFdTest, OtherCharacterDevicesAndUnattachedClonesDoNotCount) {
  Descriptors fds;
  fds.place(::open("/dev/null", O_RDWR | O_CLOEXEC), 300);
  if (const int clone = open_clone(); clone >= 0) fds.place(clone, 301);
  EXPECT_EQ(qv_tun_fd(), -1);
}

TEST(TunFdTest, FindsTheLowestAttachedTun) {
  if (::geteuid() != 0) GTEST_SKIP() << "making TUN interfaces needs root";
  Descriptors fds;
  const int first = open_attached_tun();
  const int second = open_attached_tun();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  // The interface made first sits at the higher number: the lower number wins.
  fds.place(first, 700);
  fds.place(second, 600);
  EXPECT_EQ(qv_tun_fd(), 600);
}

TEST(TunFdTest, ScansUpToAndIncludingDescriptor1024) {
  if (::geteuid() != 0) GTEST_SKIP() << "making TUN interfaces needs root";
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur <= 1025) GTEST_SKIP() << "descriptor limit too low";
  for (const auto& [number, expected] : {std::pair{1024, 1024}, std::pair{1025, -1}}) {
    Descriptors fds;
    const int tun = open_attached_tun();
    ASSERT_GE(tun, 0);
    fds.place(tun, number);
    EXPECT_EQ(qv_tun_fd(), expected) << number;
  }
}

}  // namespace
}  // namespace qv::tunnel_extension
