/*
 * Accepts a connected socket when the user the kernel reports for its peer equals this process's
 * effective user; a failed lookup is an error.
 */
#include "qv/ipc/peer_verify.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace qv::ipc {

Result<void, Error> verify_peer(int fd) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return unexpected(Error::last_io_error());
  }
  // The match is exact: uid 0 is refused too, unless this process runs as uid 0.
  if (credentials.uid != ::geteuid()) return unexpected(Error::UntrustedPeer{credentials.uid});
  return {};
}

}  // namespace qv::ipc
