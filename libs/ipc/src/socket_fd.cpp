#include "qv/ipc/socket_fd.hpp"

#include <unistd.h>

namespace qv::ipc {

void SocketFd::reset(int fd) {
  // close() releases the descriptor even when it reports EINTR on Linux: never retry.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace qv::ipc
