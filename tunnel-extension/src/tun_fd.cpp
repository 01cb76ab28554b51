#include "qv/tunnel_extension/tun_fd.h"

#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// /dev/net/tun.
constexpr unsigned kTunMajor = 10;
constexpr unsigned kTunMinor = 200;
constexpr int kLastDescriptor = 1024;

bool is_attached_tun(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) return false;
  if (major(info.st_rdev) != kTunMajor || minor(info.st_rdev) != kTunMinor) return false;
  // A clone descriptor not yet attached to an interface fails this.
  struct ifreq request {};
  return ::ioctl(fd, TUNGETIFF, &request) == 0;
}

}  // namespace

extern "C" int32_t qv_tun_fd(void) {
  for (int fd = 0; fd <= kLastDescriptor; ++fd) {
    if (is_attached_tun(fd)) return fd;
  }
  return -1;
}
