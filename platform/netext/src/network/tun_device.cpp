/*
 * Attaches a descriptor to a named TUN device, retrying while the device is busy, and looks up its
 * interface index. On success the descriptor passes to the caller; the failures after opening
 * close it first.
 */
#include "tun_device.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "qv/base/log.hpp"

namespace qv::netext::network {
namespace {

constexpr std::string_view kTunLog = "qv_netext::network";
constexpr std::chrono::milliseconds kBusyPoll{50};

}  // namespace

Result<TunDevice, std::string> open_tun(const std::string& name,
                                        std::chrono::milliseconds busy_wait) {
  // The name must leave room for its terminating zero: with IFNAMSIZ at 16, 15 characters pass and
  // 16 do not.
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return qv::unexpected(fmt::format("not an interface name: \"{}\"", name));
  }
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return qv::unexpected(fmt::format("opening /dev/net/tun: {}", std::strerror(errno)));
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(request.ifr_name, name.data(), name.size());
  // A device of this name is busy while another descriptor holds it: wait for its end.
  const auto deadline = std::chrono::steady_clock::now() + busy_wait;
  int attached = ::ioctl(fd, TUNSETIFF, &request);
  // A zero `busy_wait` means a single attempt. With 120 ms, attempts fall at about 0, 50, 100 and
  // 150 ms, as the deadline is checked before each sleep. Errors other than EBUSY end the loop at
  // once.
  for (bool logged = false;
       attached != 0 && errno == EBUSY && std::chrono::steady_clock::now() < deadline;) {
    if (!std::exchange(logged, true)) {
      base::log::info(kTunLog, "the TUN device {} is still held; waiting up to {} ms", name,
                      busy_wait.count());
    }
    std::this_thread::sleep_for(kBusyPoll);
    attached = ::ioctl(fd, TUNSETIFF, &request);
  }
  if (attached != 0) {
    // The text is made before the close, which may change errno.
    auto error = fmt::format("creating the TUN device {}: {}", name, std::strerror(errno));
    ::close(fd);
    return qv::unexpected(std::move(error));
  }
  // The kernel writes the final name back into the request, so a pattern such as "tun%d" comes out
  // as, say, "tun0".
  TunDevice device{.fd = fd,
                   .name = std::string(request.ifr_name, ::strnlen(request.ifr_name, IFNAMSIZ)),
                   .index = 0};
  device.index = static_cast<int>(::if_nametoindex(device.name.c_str()));
  // Index 0 is no interface; it is how if_nametoindex reports failure.
  if (device.index == 0) {
    auto error = fmt::format("finding the TUN device {}: {}", device.name, std::strerror(errno));
    ::close(fd);
    return qv::unexpected(std::move(error));
  }
  return device;
}

}  // namespace qv::netext::network
