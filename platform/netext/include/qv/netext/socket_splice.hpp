#pragma once

// Two connected TCP sockets relayed into each other inside the kernel: splice(2) moves each
// direction's bytes through a pipe of its own, so they are never copied into the process.
//
// Threads: everything runs on the executor given at start; `stop` too.

#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "qv/base/unique_fd.hpp"
#include "qv/netext/app_proxy.hpp"

namespace qv::netext {

class SocketSplice {
 public:
  // Up: from the first socket to the second; Down: the other way.
  enum class Direction { Up, Down };
  // A direction ended: its source's clean end, after which the destination's sending side is
  // shut down (no error), or the first failure of its source or destination. Each direction
  // ends once; nothing is reported after `stop`.
  using Ended = std::function<void(Direction, std::optional<NetworkError>)>;

  virtual ~SocketSplice() = default;
  // Ends both directions and closes the descriptors it was given (the sockets themselves stay
  // open while others hold them).
  virtual void stop() = 0;
};

// Starts relaying between `first` and `second` (descriptors this takes over; duplicates are
// fine) on `queue`.
std::shared_ptr<SocketSplice> start_socket_splice(base::UniqueFd first, base::UniqueFd second,
                                                  asio::any_io_executor queue,
                                                  SocketSplice::Ended ended);

}  // namespace qv::netext
