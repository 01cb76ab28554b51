#pragma once

// Plain loopback sockets for tests of the flow relay: a listener, a client, and reads with a
// deadline. Every wait has a generous limit, so a failure ends the test instead of hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv/base/unique_fd.hpp"

namespace qv::browser_proxy_core::testing {

using Bytes = std::vector<std::uint8_t>;

using Fd = base::UniqueFd;

inline int millis_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

class LoopbackListener {
 public:
  // Listens on `ipv4` (an address of the calling thread's network namespace), any free port.
  explicit LoopbackListener(const char* ipv4 = "127.0.0.1")
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, ipv4, &address.sin_addr);
    socklen_t length = sizeof address;
    const int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length);
    ::listen(fd_.get(), 64);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  std::uint16_t port() const { return port_; }

  // The next connection, or an empty Fd when none came within `limit`.
  Fd accept(std::chrono::milliseconds limit = std::chrono::seconds(60),
            std::string* peer = nullptr) {
    pollfd waiting{fd_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(limit.count())) != 1) return {};
    sockaddr_in address{};
    socklen_t length = sizeof address;
    Fd accepted(::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC));
    if (peer) {
      const auto a = ntohl(address.sin_addr.s_addr);
      *peer = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
              std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
    }
    return accepted;
  }

 private:
  Fd fd_;
  std::uint16_t port_ = 0;
};

inline Fd connect_loopback(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// What the peer sent until it ended its side, `count` bytes came, or the limit passed;
// `reset` tells a reset (ECONNRESET) apart from a clean end.
struct Received {
  Bytes bytes;
  bool ended = false;
  bool reset = false;
};

inline Received receive(int fd, std::size_t count,
                        std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Received got;
  while (got.bytes.size() < count) {
    pollfd reading{fd, POLLIN, 0};
    if (::poll(&reading, 1, millis_until(deadline)) != 1) break;
    std::uint8_t chunk[65536];
    const auto want = std::min(sizeof chunk, count - got.bytes.size());
    const auto n = ::recv(fd, chunk, want, 0);
    if (n < 0) {
      got.reset = errno == ECONNRESET;
      got.ended = true;
      break;
    }
    if (n == 0) {
      got.ended = true;
      break;
    }
    got.bytes.insert(got.bytes.end(), chunk, chunk + n);
  }
  return got;
}

// Reads until the peer ends its side (or resets, or the limit passes).
inline Received receive_to_end(int fd, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return receive(fd, static_cast<std::size_t>(-1), limit);
}

inline bool send_all(int fd, const Bytes& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

inline Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

}  // namespace qv::browser_proxy_core::testing
