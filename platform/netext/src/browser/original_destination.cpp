/*
 * Asks the kernel, through a socket option, where the connection was headed, and has the answer
 * written straight into an asio endpoint.
 */
#include "original_destination.hpp"

#include <netinet/in.h>
// After netinet/in.h, whose definitions the kernel's headers then leave alone.
#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <sys/socket.h>

#include <cstring>

namespace qv::netext::browser {

std::optional<asio::ip::tcp::endpoint> original_destination(asio::ip::tcp::socket& socket) {
  asio::error_code error;
  const auto local = socket.local_endpoint(error);
  if (error) return std::nullopt;
  asio::ip::tcp::endpoint destination;
  auto size = static_cast<socklen_t>(destination.capacity());
  // The socket's own address picks the option, since each family has its own level and sockaddr.
  const bool v4 = local.address().is_v4();
  if (::getsockopt(socket.native_handle(), v4 ? SOL_IP : SOL_IPV6,
                   v4 ? SO_ORIGINAL_DST : IP6T_SO_ORIGINAL_DST, destination.data(), &size) != 0) {
    return std::nullopt;
  }
  // The endpoint takes the length the kernel reported.
  destination.resize(size);
  return destination;
}

}  // namespace qv::netext::browser
