#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace qv::tunnel {

// An IPv4 address in dotted decimal or an IPv6 address in its text forms (no scope, no
// brackets, no white space); nothing for any other text.
std::optional<asio::ip::address> parse_ip_address(std::string_view text);

// An IP address and a port.
struct SocketAddress {
  asio::ip::address address;
  std::uint16_t port = 0;

  // "a.b.c.d:port" or "[IPv6]:port" (the port in decimal, leading zeros allowed); nothing
  // for any other text.
  static std::optional<SocketAddress> parse(std::string_view text);

  // The same forms: "10.0.0.1:51820", "[2001:db8::1]:51820".
  std::string to_string() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

std::ostream& operator<<(std::ostream& out, const SocketAddress& address);

}  // namespace qv::tunnel
