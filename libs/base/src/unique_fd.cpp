#include "qv/base/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qv::base {

void UniqueFd::reset(int fd) {
  // close() releases the descriptor even when it reports EINTR on Linux: never retry.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  return ::close(fd);
}

Result<UniqueFd, std::string> UniqueFd::duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return unexpected(std::system_category().message(errno));
  return UniqueFd(copy);
}

}  // namespace qv::base
