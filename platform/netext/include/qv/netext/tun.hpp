#pragma once

// The TUN interface behind a descriptor, and sockets tied to an interface: what the engines and
// the tunnel's health probe need of the TUN device. Each call is one system call on the
// caller's thread; nothing is kept, so any thread may call.

#include <string>

#include "qv/base/result.hpp"

namespace qv::netext {

// The name of the TUN interface that `fd` (which stays the caller's) is attached to. The error
// is the system's text: `fd` is not a TUN descriptor, or a clone not yet attached.
Result<std::string, std::string> tun_name(int fd);

// Binds `socket` to the interface `name`, so what it sends leaves through that interface
// whatever the routes say. The error is the system's text.
Result<void, std::string> bind_to_device(int socket, const std::string& name);

}  // namespace qv::netext
