/*
 * Reads lines from a socket on a thread of its own and passes each to the handler, which therefore
 * runs on that thread. A failed read or the end of the stream is handed over once, as an error,
 * and ends the thread. Destruction ends it without a further call once `stopping` is seen.
 */
#include "qv/ipc/transport_client.hpp"

#include <sys/socket.h>

#include "qv/ipc/socket_lines.hpp"

namespace qv::ipc {

Client::Client(SocketFd stream, std::string service_version, LineHandler on_line)
    : service_version_(std::move(service_version)),
      connection_(std::make_unique<Connection>(std::move(stream), std::move(on_line))) {
  // The thread refers to the Connection on the heap, not to the Client, so moving the Client
  // leaves that reference valid.
  task_ = std::thread(&Client::run, std::ref(*connection_));
}

Client::~Client() {
  if (!task_.joinable()) return;  // moved from
  // Must be set before the shutdown, or the woken thread could report the end of the stream as
  // Closed.
  connection_->stopping = true;
  // Wakes the task's blocking read, which then sees `stopping`.
  ::shutdown(connection_->stream.get(), SHUT_RDWR);
  task_.join();
}

void Client::run(Connection& connection) {
  LineReader reader(connection.stream.get());
  for (;;) {
    auto line = reader.read_line();
    if (connection.stopping) return;
    if (!line) {
      connection.on_line(unexpected(Error(line.error())));
      return;
    }
    if (!*line) {
      connection.on_line(unexpected(Error(Error::Closed{})));
      return;
    }
    connection.on_line(std::move(**line));
  }
}

}  // namespace qv::ipc
