#pragma once

#include "qv/base/result.hpp"
#include "qv/ipc/error.hpp"

namespace qv::ipc {

// Checks that the process at the other end of a connected local stream socket runs as the
// same user as this process, from the credentials the kernel recorded when the connection
// was made. Fails with UntrustedPeer carrying the peer's user id, or Io when the
// credentials cannot be read (for instance `fd` is no local socket).
Result<void, Error> verify_peer(int fd);

}  // namespace qv::ipc
