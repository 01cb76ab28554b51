#pragma once

// The tunnel state the window and the menu bar show, the disconnect, and the IKEv2 side of
// both.

#include <asio/awaitable.hpp>
#include <optional>

#include "qv/base/result.hpp"
#include "qv/desktop_link/link.hpp"
#include "qv/ipc/connection_state.hpp"
#include "qv/native_vpn/native_error.hpp"

namespace qv::desktop_vpn {

namespace link {

using desktop_link::Link;
using desktop_link::LinkError;

// The state derived from the system's reports alone: the IKEv2 view, else from the packet
// tunnel's status (connecting to the last location while active).
ipc::TunnelState visible_state(Link& link);
// Stores the state; emits "service-event" state_changed only when it changed.
void set_tunnel_state(Link& link, ipc::TunnelState state);
// Denied: PermissionDenied; NoConfiguration: Failed "no VPN configuration yet"; Failed: its text.
LinkError link_error_of(const native_vpn::NativeError& error);
// IKEv2 first, then the packet tunnel; waits up to 10 s for it to go down.
asio::awaitable<Result<ipc::TunnelState, LinkError>> disconnect(Link& link);
// The IKEv2 view, else the core's state, else visible_state. Never fails.
asio::awaitable<ipc::TunnelState> current_state(Link& link);

}  // namespace link

namespace ikev2 {

using desktop_link::Link;

// The state of the shared IKEv2 configuration, or none when it is not in use.
std::optional<ipc::TunnelState> view(Link& link);
// Stops the IKEv2 connection and waits up to 10 s for it to go down. Never fails.
asio::awaitable<void> stop(Link& link);
// Takes the held lease out of the link state and hands it back. Never fails.
asio::awaitable<void> release_lease(Link& link, std::string token);
// Stops IKEv2 when in use, then gives the lease back (or forgets it when signed out).
asio::awaitable<void> disconnect(Link& link);

}  // namespace ikev2

}  // namespace qv::desktop_vpn
