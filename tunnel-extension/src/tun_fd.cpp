#include "qv/tunnel_extension/tun_fd.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "qv/netext/tun.hpp"

namespace {

// /dev/net/tun.
constexpr unsigned kTunMajor = 10;
constexpr unsigned kTunMinor = 200;
constexpr int kLastDescriptor = 1024;

bool is_attached_tun(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) return false;
  if (major(info.st_rdev) != kTunMajor || minor(info.st_rdev) != kTunMinor) return false;
  // A clone descriptor not yet attached to an interface has no name.
  return qv::netext::tun_name(fd).has_value();
}

}  // namespace

extern "C" int32_t qv_tun_fd(void) {
  for (int fd = 0; fd <= kLastDescriptor; ++fd) {
    if (is_attached_tun(fd)) return fd;
  }
  return -1;
}
