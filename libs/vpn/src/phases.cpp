/*
 * Expands an automatic policy into the ordered phases of a run; any other policy is its own single
 * phase. The two flags drop phases but never change the order of the rest.
 */
#include "qv/ipc/connection_state.hpp"
#include "qv/vpn/policy.hpp"

namespace qv::vpn {
namespace {

std::uint8_t reason_byte(ipc::StealthReason reason) {
  return static_cast<std::uint8_t>(reason);
}

}  // namespace

std::vector<TransportPolicy> TransportPolicy::phases(bool openvpn_allowed,
                                                     bool ikev2_allowed) const {
  std::vector<TransportPolicy> out;
  const auto add = [&out](bool allowed, PolicyKind kind, std::uint8_t payload = 0) {
    if (allowed) out.push_back({kind, payload});
  };
  switch (kind) {
    case PolicyKind::Automatic:
      // With OpenVPN not allowed and IKEv2 allowed, this gives WireGuard, Ikev2, Stealth.
      add(true, PolicyKind::WireGuard);
      add(openvpn_allowed, PolicyKind::OpenVpnUdp);
      add(ikev2_allowed, PolicyKind::Ikev2);
      add(openvpn_allowed, PolicyKind::OpenVpnTcp);
      add(true, PolicyKind::Stealth, reason_byte(ipc::StealthReason::WireGuardBlocked));
      add(openvpn_allowed, PolicyKind::OpenVpnTcp443);
      return out;
    case PolicyKind::AutomaticRemembered:
      add(openvpn_allowed, PolicyKind::OpenVpnUdp);
      add(ikev2_allowed, PolicyKind::Ikev2);
      add(openvpn_allowed, PolicyKind::OpenVpnTcp);
      add(true, PolicyKind::Stealth, reason_byte(ipc::StealthReason::RememberedNetwork));
      add(openvpn_allowed, PolicyKind::OpenVpnTcp443);
      // WireGuard moves from first to last here, under a kind of its own for which Offer::steps
      // allows 30 seconds per endpoint instead of 8.
      add(true, PolicyKind::WireGuardLast);
      return out;
    default:
      // The policy is returned with its payload, and the flags are not consulted.
      return {*this};
  }
}

}  // namespace qv::vpn
