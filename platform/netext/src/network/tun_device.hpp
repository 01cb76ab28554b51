#pragma once

// Opening a TUN device (IFF_TUN | IFF_NO_PI) in the calling thread's network namespace.

#include <chrono>
#include <string>

#include "qv/base/result.hpp"

namespace qv::netext::network {

struct TunDevice {
  int fd = -1;       // close-on-exec; the caller owns it
  std::string name;  // as the kernel named it
  int index = 0;
};

// The error is the system's text. A device of this name that another descriptor still holds is
// waited for up to `busy_wait`.
Result<TunDevice, std::string> open_tun(const std::string& name,
                                        std::chrono::milliseconds busy_wait = {});

}  // namespace qv::netext::network
