#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/base/result.hpp"

namespace qv::vpn_core {

using Addresses = std::vector<asio::ip::address>;
using SocketAddresses = std::vector<asio::ip::tcp::endpoint>;

// A failed name lookup, with the system's text.
struct LookupError {
  std::string message;
  friend bool operator==(const LookupError&, const LookupError&) = default;
};

using LookupResult = Result<Addresses, LookupError>;

// The host name as an IP address when it is an IPv4 or IPv6 literal (a bare IPv6 literal,
// without brackets).
std::optional<asio::ip::address> address_literal(std::string_view host);

// Asks the system's resolver (getaddrinfo) for `host` and `port` and gives the socket
// addresses in the order of its answer. Blocks the calling thread for as long as the system
// takes, so callers run it on a blocking thread; an address literal is answered at once.
Result<SocketAddresses, LookupError> system_lookup(std::string_view host, std::uint16_t port);

// The IP addresses of system_lookup(host, 0).
LookupResult system_lookup(std::string_view host);

}  // namespace qv::vpn_core
