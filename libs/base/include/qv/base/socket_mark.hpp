#pragma once

// The routing mark of the tunnel extension's own sockets (API calls, WireGuard UDP, Tessline
// TCP, OpenVPN transport, split relays). A policy rule sends marked packets around the
// tunnel, so nothing the extension sends itself loops into it.

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "qv/base/result.hpp"

namespace qv::base {

inline constexpr std::uint32_t kSocketMark = 0x5156;  // "QV"

// Marks the socket; the system's text when it cannot (SO_MARK needs CAP_NET_ADMIN).
inline Result<void, std::string> mark_socket(int fd, std::uint32_t mark = kSocketMark) {
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    return qv::unexpected(std::string(std::strerror(errno)));
  }
  return {};
}

}  // namespace qv::base
