/*
 * Lets one app instance at a time hold an exclusive lock on a file in the given folder. The open
 * descriptor is the lock: moving hands it over, and the destructor closes it.
 */
#include "qv/desktop_vpn/app_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace qv::desktop_vpn {

Result<AppLock, std::string> AppLock::take(const std::filesystem::path& folder) {
  const auto path = folder / kAppLockName;
  // Close-on-exec keeps a started program from inheriting the descriptor and holding the lock
  // after this app ends.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return unexpected(fmt::format("{}: {}", path.native(), std::generic_category().message(errno)));
  }
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return unexpected(std::string(kAnotherAppRuns));
    return unexpected(fmt::format("{}: {}", path.native(), std::generic_category().message(error)));
  }
  return AppLock(fd);
}

AppLock::AppLock(AppLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AppLock& AppLock::operator=(AppLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AppLock::~AppLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qv::desktop_vpn
