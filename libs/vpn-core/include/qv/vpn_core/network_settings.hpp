#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qv/tunnel/config.hpp"

namespace qv::vpn_core::host {

// Whether the settings carry a working tunnel or the kill switch's block, which routes all
// traffic into a tunnel that nothing reads.
enum class Mode { Tunnel, Block };

// The tunnel settings handed to the host's `apply_settings`. Addresses and routes are texts of an
// address, a slash and a prefix length, IPv4 and IPv6 mixed.
struct NetworkSettings {
  Mode mode = Mode::Tunnel;
  // The tunnel server's IP address, without a port.
  std::string remote_address;
  std::vector<std::string> addresses;
  // Destinations routed into the tunnel.
  std::vector<std::string> included_routes;
  // Destinations kept outside the tunnel (the split-tunnel routes among them).
  std::vector<std::string> excluded_routes;
  // Empty: the host leaves DNS alone.
  std::vector<std::string> dns_servers;
  std::uint32_t mtu = 0;
  // The user's kill-switch setting; the host does not read it.
  bool kill_switch = false;

  friend bool operator==(const NetworkSettings&, const NetworkSettings&) = default;
};

// The compact JSON object with every key, in the order of the fields above.
std::string to_json(const NetworkSettings& settings);

// The kill switch's block: everything routed into the tunnel, no DNS, MTU 1280.
NetworkSettings block_settings(bool kill_switch);

// The settings of a WireGuard tunnel. A configuration without an IPv6 address gets the
// unique-local address "fd00:7176:726c::1/128", and one without an IPv6 route gets "::/0", so
// that IPv6 traffic is held by the tunnel rather than leaking around it. No excluded routes.
NetworkSettings wireguard_settings(const tunnel::TunnelConfig& config, bool kill_switch);

}  // namespace qv::vpn_core::host
