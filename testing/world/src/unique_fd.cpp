/*
 * Closes the held descriptor, if any, before taking the new one.
 */
#include "qv/world/unique_fd.hpp"

#include <unistd.h>

namespace qv::world {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace qv::world
