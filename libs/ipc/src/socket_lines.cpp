/*
 * Moves newline-style messages over a socket: reading feeds received chunks to a decoder until it
 * yields a line, writing encodes a message and sends it completely.
 */
#include "qv/ipc/socket_lines.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace qv::ipc {
namespace {

CodecError last_error() {
  return CodecError::io(std::error_code(errno, std::system_category()));
}

}  // namespace

Result<std::optional<std::string>, CodecError> LineReader::read_line() {
  std::array<char, 8192> chunk;
  for (;;) {
    auto line = decoder_.next_line();
    // Asking the decoder before recv() hands out lines already buffered from an earlier chunk
    // without blocking.
    if (!line || *line || ended_) return line;
    const ssize_t received = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_error());
    }
    if (received == 0) {
      // The next pass asks the decoder once more, then returns its answer, empty or not.
      ended_ = true;
      continue;
    }
    decoder_.feed(std::string_view(chunk.data(), static_cast<std::size_t>(received)));
  }
}

Result<void, CodecError> write_line(int fd, std::string_view message) {
  const std::string line = encode_line(message);
  std::string_view rest = line;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
    const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_error());
    }
    // send() may take less than asked: of 10 bytes with 4 sent, 6 remain.
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

}  // namespace qv::ipc
