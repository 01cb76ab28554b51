/*
 * Checks the TUN name lookup and the binding of sockets to a device against the real kernel.
 * Failures are compared with the system's own error texts, so each case expects one particular
 * errno. The tests that need privileges skip themselves when not run as root, while the descriptor
 * errors are checked for any user who can open the TUN device.
 */
#include "qv/netext/tun.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "qv/base/unique_fd.hpp"

namespace qv::netext {
namespace {

base::UniqueFd open_clone() {
  return base::UniqueFd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
}

TEST(TunName, DescriptorsThatAreNoAttachedTunGiveTheSystemsText) {
  const base::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  const auto clone = open_clone();
  ASSERT_GE(null.get(), 0);
  ASSERT_GE(clone.get(), 0);
  struct Case {
    const char* name;
    int fd;
    const char* error;
  };
  // Three different failures: /dev/null does not know the ioctl, a clone descriptor knows it but
  // has no interface before TUNSETIFF, and -1 is not a descriptor at all.
  const Case cases[] = {
      {"another character device", null.get(), "Inappropriate ioctl for device"},
      {"a clone not yet attached", clone.get(), "File descriptor in bad state"},
      {"no descriptor", -1, "Bad file descriptor"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tun_name(c.fd), unexpected(std::string(c.error))) << c.name;
  }
}

TEST(TunName, NamesTheAttachedInterface) {
  if (::geteuid() != 0) GTEST_SKIP() << "making TUN interfaces needs root";
  auto fd = open_clone();
  ASSERT_GE(fd.get(), 0);
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  // The kernel replaces %d with a free number and writes the result back, for example qvname0, so
  // the test cannot clash with an existing interface. Copying at most IFNAMSIZ - 1 bytes into the
  // zeroed request keeps the name terminated.
  std::strncpy(request.ifr_name, "qvname%d", IFNAMSIZ - 1);
  ASSERT_EQ(::ioctl(fd.get(), TUNSETIFF, &request), 0);

  const auto name = tun_name(fd.get());
  ASSERT_TRUE(name.has_value()) << name.error();
  // Compares with the name the kernel wrote into the request, not with the pattern passed in.
  EXPECT_EQ(*name, std::string(request.ifr_name));
  EXPECT_TRUE(name->starts_with("qvname"));
}

TEST(BindToDevice, BindsOrGivesTheSystemsText) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding to a device needs CAP_NET_RAW";
  const base::UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(udp.get(), 0);
  const auto bound = bind_to_device(udp.get(), "lo");
  ASSERT_TRUE(bound.has_value()) << bound.error();
  char device[IFNAMSIZ] = {};
  socklen_t length = sizeof device;
  // Reads the binding back from the kernel, so success is not judged by the return value alone.
  ASSERT_EQ(::getsockopt(udp.get(), SOL_SOCKET, SO_BINDTODEVICE, device, &length), 0);
  EXPECT_STREQ(device, "lo");

  EXPECT_EQ(bind_to_device(udp.get(), "qvnosuch0"), unexpected(std::string("No such device")));
  const base::UniqueFd file(::open("/dev/null", O_RDWR | O_CLOEXEC));
  EXPECT_EQ(bind_to_device(file.get(), "lo"),
            unexpected(std::string("Socket operation on non-socket")));
}

}  // namespace
}  // namespace qv::netext
