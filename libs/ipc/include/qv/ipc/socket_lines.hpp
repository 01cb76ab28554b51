#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "qv/base/result.hpp"
#include "qv/ipc/codec.hpp"

namespace qv::ipc {

// Reads lines from a connected stream socket, blocking. Borrows the descriptor: it must
// stay open while the reader is used. Not thread-safe.
class LineReader {
 public:
  explicit LineReader(int fd, std::size_t max_length = kMaxLineLength)
      : fd_(fd), decoder_(max_length) {}

  // Blocks until a complete line arrives (returned), the stream ends (nullopt) or reading
  // fails. Bytes after the last line feed at the end of the stream are no line and are
  // dropped. Failures are final, as the decoder's.
  Result<std::optional<std::string>, CodecError> read_line();

 private:
  int fd_;
  LineDecoder decoder_;
  bool ended_ = false;
};

// Sends `message` and one line feed on a connected stream socket, blocking until all bytes
// are written. A closed peer fails with EPIPE (no SIGPIPE is raised).
Result<void, CodecError> write_line(int fd, std::string_view message);

}  // namespace qv::ipc
