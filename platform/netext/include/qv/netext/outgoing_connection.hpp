#pragma once

// Outgoing connections of the machine: TCP or UDP to a host and port over asio sockets that
// carry a socket mark, so the tunnel's and the interception's rules let them by.

#include <cstdint>
#include <memory>
#include <optional>

#include "qv/netext/app_proxy.hpp"

namespace qv::netext {

// `mark`: none leaves the socket unmarked (tests without CAP_NET_ADMIN). A host that is not
// an address, or a port that is not a number, fails the connection at start (nothing here
// resolves names). A port text that does not parse counts as any port (0).
std::shared_ptr<OutgoingConnection> make_outgoing_connection(Transport transport,
                                                             const HostEndpoint& endpoint,
                                                             std::optional<std::uint32_t> mark);

}  // namespace qv::netext
