#include "qv/vpn/policy.hpp"

namespace qv::vpn {

std::string_view TransportPolicy::display_name() const {
  switch (kind) {
    case PolicyKind::Automatic:
    case PolicyKind::AutomaticRemembered:
      return "Automatic";
    case PolicyKind::WireGuard:
    case PolicyKind::WireGuardLast:
    case PolicyKind::ChosenWireGuard:
      return "WireGuard";
    case PolicyKind::OpenVpnUdp:
      return "OpenVPN UDP";
    case PolicyKind::OpenVpnTcp:
      return "OpenVPN TCP";
    case PolicyKind::OpenVpnTcp443:
      return "OpenVPN TCP 443";
    case PolicyKind::Stealth:
    case PolicyKind::ChosenStealth:
      return "Tessline";
    case PolicyKind::ChosenOpenVpn:
      return "OpenVPN";
    case PolicyKind::Ikev2:
      return "IKEv2";
  }
  return "Automatic";
}

Error TransportPolicy::failure(Error error) const {
  if (error.is_fatal() || error.is<Error::RequiresV2>()) return error;
  // The service out of reach, a silent server and no network are causes of their own, which
  // another transport would meet too: only what the chosen transport failed at is rewritten.
  if (error.is<Error::Middleware>() || error.is<Error::NoHandshake>() ||
      error.is<Error::NoNetwork>()) {
    return error;
  }
  switch (kind) {
    case PolicyKind::ChosenOpenVpn:
      return Error::ProtocolFailed{"OpenVPN", error.text()};
    case PolicyKind::Ikev2:
      return Error::ProtocolFailed{"IKEv2", error.text()};
    case PolicyKind::ChosenWireGuard:
      return Error::WireGuardFailed{error.text()};
    case PolicyKind::ChosenStealth:
      return Error::StealthFailed{error.text()};
    default:
      return error;
  }
}

}  // namespace qv::vpn
