/*
 * Owns a POSIX file descriptor, with a negative value meaning none: reset() closes the held one
 * before taking another, and duplicate() makes a close-on-exec copy and leaves the original open.
 */
#include "qv/vpn_core/host_descriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qv::vpn_core::host {

void Descriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<Descriptor, std::string> Descriptor::duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return unexpected(std::system_category().message(errno));
  return Descriptor(copy);
}

}  // namespace qv::vpn_core::host
