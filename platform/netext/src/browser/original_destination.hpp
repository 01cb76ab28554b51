#pragma once

// Where a connection that nftables redirected to us was sent (conntrack's original tuple).

#include <asio/ip/tcp.hpp>
#include <optional>

namespace qv::netext::browser {

// The destination before the redirect; none when the connection has no conntrack entry. A
// connection that was not redirected gives the listener's own address.
std::optional<asio::ip::tcp::endpoint> original_destination(asio::ip::tcp::socket& socket);

}  // namespace qv::netext::browser
