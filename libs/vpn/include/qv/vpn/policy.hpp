#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "qv/vpn/error.hpp"

namespace qv::vpn {

// What a transport policy or one phase of it tries. The values are the kind byte of a
// TransportPolicy; the comment gives the meaning of its payload where it has one.
enum class PolicyKind : std::uint8_t {
  Automatic = 0,
  // Automatic mode on a network remembered as blocking WireGuard: WireGuard last.
  AutomaticRemembered = 1,
  WireGuard = 2,      // the WireGuard phase of automatic mode
  OpenVpnUdp = 3,     // OpenVPN over UDP ports
  OpenVpnTcp = 4,     // OpenVPN over TCP ports other than 443
  OpenVpnTcp443 = 5,  // OpenVPN over TCP port 443
  Stealth = 6,        // the Tessline phase; payload: the StealthReason (1 or 2)
  WireGuardLast = 7,  // the WireGuard phase at the end of AutomaticRemembered
  // OpenVPN chosen by the user; payload: the user's OpenVPN transport (0 auto, 1 UDP, 2 TCP).
  ChosenOpenVpn = 8,
  Ikev2 = 9,  // IKEv2, chosen or as a phase
  ChosenWireGuard = 10,
  ChosenStealth = 11,
};

// A transport policy: the policy of a connection attempt and each of its phases.
struct TransportPolicy {
  PolicyKind kind = PolicyKind::Automatic;
  std::uint8_t payload = 0;

  // The phases of the policy in the order they run: a single phase for every kind but the
  // two automatic ones.
  std::vector<TransportPolicy> phases(bool openvpn_allowed, bool ikev2_allowed) const;

  // The error to report when an attempt under this policy ended with `error`: a chosen
  // transport's failure points the user at automatic mode; fatal errors and `RequiresV2`
  // stay as they are.
  Error failure(Error error) const;

  // The name failure texts use: "Automatic", "WireGuard", "OpenVPN UDP", "Tessline", ...
  std::string_view display_name() const;

  friend bool operator==(const TransportPolicy&, const TransportPolicy&) = default;
};

}  // namespace qv::vpn
