#pragma once

#include <filesystem>

#include "qv/base/result.hpp"
#include "qv/ipc/error.hpp"
#include "qv/ipc/socket_fd.hpp"

namespace qv::ipc {

// A local stream socket listening at a path in the file system, owned by the service that
// bound it. Closing the listener leaves its socket file in place; the next `bind` at that
// path removes it when no service answers there.
class SocketListener {
 public:
  // Listens at `path`, replacing a socket file that nobody listens on any more. Fails with
  // NotASocket when something else exists there (left in place), SocketInUse when a
  // service answers there, Io otherwise. The socket file is 0600 and is never reachable at
  // any moment with wider permission: it is bound inside a fresh directory beside `path`
  // that only this user can enter, narrowed there, and then moved to `path` (which must
  // not exist by then). The directory is removed again.
  static Result<SocketListener, Error> bind(const std::filesystem::path& path);

  // Blocks until a client connects and returns the connected stream.
  Result<SocketFd, Error> accept() const;

  int native_handle() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  SocketListener(SocketFd fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}

  SocketFd fd_;
  std::filesystem::path path_;
};

}  // namespace qv::ipc
