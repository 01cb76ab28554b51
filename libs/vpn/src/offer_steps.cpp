/*
 * Turns an offer and one phase of a connection run into the ordered list of attempts to make.
 * Offer::steps walks the endpoints in a circle from a given start and adds what the phase can use
 * of each: one WireGuard step, one stealth step, or a step per matching engine transport and port.
 * Engine and stealth steps point into the offer's own endpoints, so the offer must outlive the
 * list and its endpoints must stay unchanged.
 */
#include <algorithm>

#include "qv/vpn/offer.hpp"

namespace qv::vpn {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kWireGuardBudget = 8s;
// The last step of a chosen WireGuard run, the WireGuard phase after the others, and every
// WireGuard step of a version-1 offer.
constexpr std::chrono::milliseconds kLongWireGuardBudget = 30s;
constexpr std::chrono::milliseconds kEngineBudget = 10s;
constexpr std::uint16_t kHttpsPort = 443;

// Includes the two automatic kinds, so that a version-1 offer yields WireGuard steps for them too.
bool wireguard_like(PolicyKind kind) {
  return kind == PolicyKind::Automatic || kind == PolicyKind::AutomaticRemembered ||
         kind == PolicyKind::WireGuard || kind == PolicyKind::WireGuardLast ||
         kind == PolicyKind::ChosenWireGuard;
}

bool engine_kind(PolicyKind kind) {
  return kind == PolicyKind::OpenVpnUdp || kind == PolicyKind::OpenVpnTcp ||
         kind == PolicyKind::OpenVpnTcp443 || kind == PolicyKind::ChosenOpenVpn ||
         kind == PolicyKind::Ikev2;
}

// Whether an OpenVPN phase uses a port; `payload` of a chosen OpenVPN phase is the user's
// OpenVPN transport: 0 auto, 1 UDP, 2 TCP.
bool accepts_port(TransportPolicy phase, bool tcp, std::uint16_t port) {
  // With TCP ports 443 and 1194, the OpenVpnTcp phase takes 1194 and OpenVpnTcp443 takes 443, so
  // the two never try the same port. A chosen OpenVPN phase with payload 2 takes both, and one
  // with a payload above 2 takes none.
  switch (phase.kind) {
    case PolicyKind::OpenVpnUdp:
      return !tcp;
    case PolicyKind::OpenVpnTcp:
      return tcp && port != kHttpsPort;
    case PolicyKind::OpenVpnTcp443:
      return tcp && port == kHttpsPort;
    case PolicyKind::ChosenOpenVpn:
      return phase.payload == 0 || (phase.payload == 1 && !tcp) || (phase.payload == 2 && tcp);
    default:
      return false;
  }
}

void add_engine_steps(std::vector<OfferStep>& steps, TransportPolicy phase, std::size_t index,
                      const api::EndpointV2& endpoint) {
  for (const auto& transport : endpoint.transports) {
    if (const auto* openvpn = std::get_if<api::Transport::OpenVpn>(&transport.value)) {
      if (phase.kind == PolicyKind::Ikev2) continue;
      const auto add_ports = [&](const std::vector<std::uint16_t>& ports, bool tcp) {
        for (const auto port : ports) {
          if (!accepts_port(phase, tcp, port)) continue;
          steps.push_back({OfferStep::Engine{index, kEngineBudget, &transport, port, tcp}});
        }
      };
      // UDP ports come before TCP ports within a transport, whatever phase is running.
      add_ports(openvpn->udp_ports, false);
      add_ports(openvpn->tcp_ports, true);
    } else if (std::holds_alternative<api::Transport::Ikev2>(transport.value)) {
      if (phase.kind != PolicyKind::Ikev2) continue;
      // An IKEv2 step carries no port, and its TCP flag is false.
      steps.push_back({OfferStep::Engine{index, kEngineBudget, &transport, std::nullopt, false}});
    }
  }
}

const api::StealthTransport* first_stealth(const api::EndpointV2& endpoint) {
  for (const auto& transport : endpoint.transports) {
    if (const auto* stealth = std::get_if<api::StealthTransport>(&transport.value)) return stealth;
  }
  return nullptr;
}

// `last` means the last endpoint in walking order, not in the offer's list. A chosen WireGuard run
// over three endpoints gets 8, 8 and 30 seconds; a plain WireGuard phase gets 8 each time.
std::chrono::milliseconds wireguard_budget(PolicyKind kind, bool last) {
  if (kind == PolicyKind::WireGuardLast) return kLongWireGuardBudget;
  if (kind == PolicyKind::ChosenWireGuard && last) return kLongWireGuardBudget;
  return kWireGuardBudget;
}

}  // namespace

Result<std::vector<OfferStep>> Offer::steps(TransportPolicy phase, std::size_t start,
                                            std::optional<std::size_t> limit) const {
  // A limit above the number of endpoints is cut down to it. A limit of 0 gives n = 0 just as an
  // empty offer does, and has to return here because the loop below divides by n.
  const std::size_t n = std::min(limit.value_or(endpoints.size()), endpoints.size());
  if (n == 0) return unexpected(Error::NoEndpoint{});
  // Changes only this call's copy of the phase. Engine and stealth phases keep their kind.
  if (api == Api::V1 && wireguard_like(phase.kind)) phase.kind = PolicyKind::ChosenWireGuard;

  std::vector<OfferStep> steps;
  for (std::size_t i = 0; i < n; ++i) {
    // Only the first n endpoints take part. With start 4 and n 3 the order is 1, 2, 0; reducing
    // start first keeps the sum from overflowing.
    const std::size_t index = (start % n + i) % n;
    const api::EndpointV2& endpoint = endpoints[index];
    switch (phase.kind) {
      case PolicyKind::OpenVpnUdp:
      case PolicyKind::OpenVpnTcp:
      case PolicyKind::OpenVpnTcp443:
      case PolicyKind::ChosenOpenVpn:
      case PolicyKind::Ikev2:
        add_engine_steps(steps, phase, index, endpoint);
        break;
      case PolicyKind::WireGuard:
      case PolicyKind::WireGuardLast:
      case PolicyKind::ChosenWireGuard:
        steps.push_back({OfferStep::WireGuard{index, wireguard_budget(phase.kind, i + 1 == n)}});
        break;
      case PolicyKind::Stealth:
      case PolicyKind::ChosenStealth:
        if (const auto* stealth = first_stealth(endpoint)) {
          // The payload is a stealth reason only in the Stealth phase; a chosen stealth run passes
          // 0.
          const std::uint8_t reason = phase.kind == PolicyKind::Stealth ? phase.payload : 0;
          steps.push_back({OfferStep::Stealth{index, stealth, reason}});
        }
        break;
      case PolicyKind::Automatic:
      case PolicyKind::AutomaticRemembered:
        break;
    }
  }

  if (steps.empty()) {
    // An OpenVPN or IKEv2 phase without a matching transport had nothing to try, which an
    // automatic run skips silently, like an offer without endpoints.
    if (engine_kind(phase.kind)) return unexpected(Error::NoEndpoint{});
    // A stealth phase on an offer made by Offer::from ends here, as its endpoints have WireGuard
    // transports only.
    return unexpected(Error::NoStealth{});
  }
  if (api == Api::V1) {
    // Overrides the shorter budgets set above: three endpoints get 30 seconds each instead of 8, 8
    // and 30.
    for (auto& step : steps) {
      if (auto* wireguard = std::get_if<OfferStep::WireGuard>(&step.value)) {
        wireguard->budget = kLongWireGuardBudget;
      }
    }
  }
  return steps;
}

}  // namespace qv::vpn
