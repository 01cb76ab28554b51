#pragma once

// The statistics the window shows: the core's, kept for when the tunnel is down, or a live
// session the app assembles from the IKEv2 connection's counters.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "qv/desktop_link/link.hpp"
#include "qv/desktop_vpn/handles.hpp"
#include "qv/ipc/statistics.hpp"

namespace qv::apple::link {

using desktop_link::Link;

// Whole seconds since 1970 on the link's wall clock; 0 before 1970.
std::uint64_t unix_now(Link& link);
// The IKEv2 handle, or none.
std::shared_ptr<Ikev2Handle> ikev2(Link& link);

// Never fails: the stored statistics (or none) stand in when the core cannot be asked.
asio::awaitable<ipc::Statistics> statistics(Link& link);

}  // namespace qv::apple::link
