#pragma once

// The statistics the window shows: the core's, kept for when the tunnel is down, or a live
// session the app assembles from the IKEv2 connection's counters.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "qv/desktop_link/link.hpp"
#include "qv/desktop_vpn/handles.hpp"
#include "qv/ipc/statistics.hpp"

namespace qv::desktop_vpn::link {

using desktop_link::Link;

// Whole seconds since 1970 on the link's wall clock; 0 before 1970.
std::uint64_t unix_now(Link& link);
// The IKEv2 handle, or none.
std::shared_ptr<Ikev2Handle> ikev2(Link& link);

// Never fails: the stored statistics (or none) stand in when the core cannot be asked.
asio::awaitable<ipc::Statistics> statistics(Link& link);

// The number of ended sessions the history keeps, as the core keeps them.
inline constexpr std::size_t kHistoryLimit = 20;

// The packet tunnel is down: the core ended its session, and can no longer be asked. The
// stored session, when the core reported it during this run, moves to the front of the
// stored history as ended now, as the core records it, and the file is saved. The core's own
// history replaces it at its next answer.
void end_stored_session(Link& link);

}  // namespace qv::desktop_vpn::link
