/*
 * Asks the kernel for the interface name behind a tun descriptor and binds a socket to an
 * interface by name, with failures returned as the system's text for errno.
 */
#include "qv/netext/tun.hpp"

#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace qv::netext {
namespace {

std::string system_text(int error) {
  return std::system_category().message(error);
}

}  // namespace

Result<std::string, std::string> tun_name(int fd) {
  ifreq request{};
  if (::ioctl(fd, TUNGETIFF, &request) != 0) return unexpected(system_text(errno));
  const char* name = request.ifr_name;
  // Building the string reads up to a zero byte, so one must lie within the array.
  if (std::find(name, name + IFNAMSIZ, '\0') == name + IFNAMSIZ) {
    return unexpected(std::string("the utun's name is not terminated"));
  }
  return std::string(name);
}

Result<void, std::string> bind_to_device(int socket, const std::string& name) {
  // The length counts the terminating zero.
  if (::setsockopt(socket, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                   static_cast<socklen_t>(name.size() + 1)) != 0) {
    return unexpected(system_text(errno));
  }
  return {};
}

}  // namespace qv::netext
