#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "qv/base/result.hpp"
#include "qv/ipc/error.hpp"
#include "qv/ipc/socket_fd.hpp"

namespace qv::ipc {

// The app's handle on a connection to the service: the service's version text and a
// background task that reads the service's lines from the connection.
//
// The task hands each line to `on_line` on its own thread, in order, and ends with one
// call carrying the Error that ended the stream: Closed when the service closes the
// connection, Frame for a framing failure. Dropping the client stops the task at once:
// the connection is shut down, the task is joined, and `on_line` is never called after
// the destructor returns. `on_line` must not drop the client that calls it.
class Client {
 public:
  using LineHandler = std::function<void(Result<std::string, Error>)>;

  Client(SocketFd stream, std::string service_version, LineHandler on_line);
  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) = delete;
  ~Client();

  // The service's version text, as its `hello` response carried it.
  const std::string& service_version() const { return service_version_; }

 private:
  // Shared with the task; lives until the task is joined.
  struct Connection {
    SocketFd stream;
    LineHandler on_line;
    std::atomic<bool> stopping = false;
  };

  static void run(Connection& connection);

  std::string service_version_;
  std::unique_ptr<Connection> connection_;
  std::thread task_;
};

}  // namespace qv::ipc
