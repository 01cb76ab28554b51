#pragma once

// Opening a TUN device (IFF_TUN | IFF_NO_PI) in the calling thread's network namespace.

#include <string>

#include "qv/base/result.hpp"

namespace qv::netext::network {

struct TunDevice {
  int fd = -1;       // close-on-exec; the caller owns it
  std::string name;  // as the kernel named it
  int index = 0;
};

// The error is the system's text.
Result<TunDevice, std::string> open_tun(const std::string& name);

}  // namespace qv::netext::network
