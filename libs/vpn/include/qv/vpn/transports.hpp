#pragma once

#include <vector>

#include "qv/ipc/connection_state.hpp"

namespace qv::vpn {

// The transports the app may offer the user: "Automatic" and "WireGuard" always; with
// version 2 of the connect call also "Tessline", then "OpenVPN" and "IKEv2" when allowed.
std::vector<ipc::TransportOption> available_transports(bool v2_allowed, bool openvpn_allowed,
                                                       bool ikev2_allowed);

}  // namespace qv::vpn
