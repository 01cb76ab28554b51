#pragma once

// The start-up task: waits briefly until the app knows enough, then arms, connects or unarms
// the IKEv2 or the packet-tunnel configuration once, and ends.

#include <asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "qv/base/clock.hpp"
#include "qv/desktop_link/link.hpp"

namespace qv::desktop_vpn {

enum class StartDecision { Arm, Connect, Unarmed };

// "Arm", "Connect", "Unarmed".
std::string_view describe(StartDecision decision);

// The packet tunnel's decision: Unarmed when not signed in; with auto-connect on or the
// tunnel running, Arm when the extension holds the sign-in and Connect when it does not.
StartDecision packet_tunnel_decision(bool signed_in, bool auto_connect, bool running,
                                     bool extension_sign_in);

// The IKEv2 decision: Unarmed without a token; with auto-connect on or IKEv2 running, Arm
// when a lease is held and Connect when none is.
StartDecision ikev2_decision(bool has_token, bool auto_connect, bool running, bool lease_held);

// `carried_over`: the set-up hook stored the 1.x settings in this start. `clock` measures the
// wait and outlives the task.
asio::awaitable<void> start_profiles(std::shared_ptr<desktop_link::Link> link, bool carried_over,
                                     base::Clock& clock);

}  // namespace qv::desktop_vpn
