/*
 * Builds the list of transports to offer, in a fixed order that starts with Automatic and
 * WireGuard whatever the flags say.
 */
#include "qv/vpn/transports.hpp"

namespace qv::vpn {

std::vector<ipc::TransportOption> available_transports(bool v2_allowed, bool openvpn_allowed,
                                                       bool ikev2_allowed) {
  using ipc::TransportMode;
  std::vector<ipc::TransportOption> options = {{TransportMode::Automatic, "Automatic"},
                                               {TransportMode::WireGuard, "WireGuard"}};
  // Without v2_allowed the other two flags have no effect: (false, true, true) still gives two
  // options.
  if (!v2_allowed) return options;
  options.push_back({TransportMode::Stealth, "Tessline"});
  if (openvpn_allowed) options.push_back({TransportMode::OpenVpn, "OpenVPN"});
  if (ikev2_allowed) options.push_back({TransportMode::Ikev2, "IKEv2"});
  return options;
}

}  // namespace qv::vpn
