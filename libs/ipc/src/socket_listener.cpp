#include "qv/ipc/socket_listener.hpp"

#include <fcntl.h>
#include <stdio.h>   // renameat2
#include <stdlib.h>  // mkdtemp
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qv::ipc {
namespace {

Error io_error(int code) {
  return Error::Io{std::error_code(code, std::system_category())};
}

Result<sockaddr_un, Error> address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    return unexpected(io_error(ENAMETOOLONG));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

const sockaddr* as_sockaddr(const sockaddr_un& address) {
  return reinterpret_cast<const sockaddr*>(&address);
}

Result<SocketFd, Error> stream_socket(int flags) {
  SocketFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  if (!fd) return unexpected(Error::last_io_error());
  return fd;
}

// Whether a service accepts connections at `address`. The probe does not wait: a listener
// whose backlog is full (EAGAIN) is alive too. Only a refused connection, or a socket file
// gone in the meantime, means that nobody listens; any other failure is reported, so that
// a socket we cannot judge (for instance another user's) is never removed.
Result<bool, Error> has_listener(const sockaddr_un& address) {
  auto probe = stream_socket(SOCK_NONBLOCK);
  if (!probe) return unexpected(std::move(probe.error()));
  if (::connect(probe->get(), as_sockaddr(address), sizeof(address)) == 0) return true;
  switch (errno) {
    case EAGAIN:
      return true;
    case ECONNREFUSED:
    case ENOENT:
      return false;
    default:
      return unexpected(Error::last_io_error());
  }
}

// A directory that only this user can enter, and the socket path inside it; both are
// removed when this goes out of scope, whatever became of the socket.
class PrivateDirectory {
 public:
  static Result<PrivateDirectory, Error> beside(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    if (parent.empty()) parent = ".";
    std::string directory = (parent / ".sockXXXXXX").string();
    // mkdtemp creates the directory with permission 0700.
    if (::mkdtemp(directory.data()) == nullptr) return unexpected(Error::last_io_error());
    return PrivateDirectory(std::move(directory));
  }
  PrivateDirectory(PrivateDirectory&& other) noexcept
      : directory_(std::exchange(other.directory_, {})) {}
  PrivateDirectory& operator=(PrivateDirectory&&) = delete;
  ~PrivateDirectory() {
    if (directory_.empty()) return;
    ::unlink(socket_path().c_str());
    ::rmdir(directory_.c_str());
  }

  std::string socket_path() const { return directory_ + "/s"; }

 private:
  explicit PrivateDirectory(std::string directory) : directory_(std::move(directory)) {}

  std::string directory_;
};

// Steps 5 and 6: a listening socket at `path` with permission 0600, placed atomically.
Result<SocketFd, Error> listen_at(const std::filesystem::path& path) {
  auto directory = PrivateDirectory::beside(path);
  if (!directory) return unexpected(std::move(directory.error()));
  const std::string private_path = directory->socket_path();
  auto address = address_of(private_path);
  if (!address) return unexpected(std::move(address.error()));
  auto fd = stream_socket(0);
  if (!fd) return unexpected(std::move(fd.error()));
  if (::bind(fd->get(), as_sockaddr(*address), sizeof(*address)) != 0 ||
      ::chmod(private_path.c_str(), 0600) != 0 || ::listen(fd->get(), SOMAXCONN) != 0 ||
      ::renameat2(AT_FDCWD, private_path.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    return unexpected(Error::last_io_error());
  }
  return fd;
}

}  // namespace

Result<SocketListener, Error> SocketListener::bind(const std::filesystem::path& path) {
  const std::string display = path.string();
  auto address = address_of(display);
  if (!address) return unexpected(std::move(address.error()));

  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) {
    if (!S_ISSOCK(status.st_mode)) return unexpected(Error::NotASocket{display});
    auto live = has_listener(*address);
    if (!live) return unexpected(std::move(live.error()));
    if (*live) return unexpected(Error::SocketInUse{display});
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return unexpected(Error::last_io_error());
    }
  } else if (errno != ENOENT) {
    return unexpected(Error::last_io_error());
  }

  auto fd = listen_at(path);
  if (!fd) return unexpected(std::move(fd.error()));
  return SocketListener(std::move(*fd), path);
}

Result<SocketFd, Error> SocketListener::accept() const {
  for (;;) {
    SocketFd stream(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (stream) return stream;
    if (errno != EINTR && errno != ECONNABORTED) return unexpected(Error::last_io_error());
  }
}

}  // namespace qv::ipc
