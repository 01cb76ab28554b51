#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "qv/stealth/client.hpp"

namespace qv::stealth::client {

// "a.b.c.d:port" or "[IPv6]:port": the server text of Connect, Refused and Timeout.
std::string server_text(const asio::ip::tcp::endpoint& server);

// TCP to the server (protected before it connects, TCP_NODELAY), TLS with the host as server
// name, the upgrade request and its answer read byte by byte, so that nothing after the
// answer's empty line is taken from the stream. Not bounded in time: the caller bounds it.
asio::awaitable<Result<session::Connection, Error>> connect(const Config& config,
                                                            const std::string& server,
                                                            const Protector& protect);

}  // namespace qv::stealth::client
