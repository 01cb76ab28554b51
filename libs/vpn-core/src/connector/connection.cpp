/*
 * Answers questions about a live connection from the parts it was built with and takes those parts
 * down at the end. Counters come from the protocol engine when there is one, else from the
 * WireGuard engine. The two running checks count a part the connection does not use as running.
 * Closing hands back the issued peer, which the caller can then release at the service.
 */
#include <fmt/format.h>

#include "qv/vpn_core/tun_connection.hpp"

namespace qv::vpn_core {

vpn::Result<tunnel::PeerStats> TunConnection::stats() {
  if (parts_.protocol.has_value()) return parts_.protocol->counters();
  if (parts_.tunnel && parts_.wireguard && parts_.peer) {
    auto read = parts_.engine->peer_stats(*parts_.tunnel, *parts_.peer);
    if (!read) return unexpected(vpn::Error(vpn::Error::Tunnel{std::move(read.error())}));
    return *read;
  }
  return unexpected(vpn::Error(vpn::Error::Setup{"the tunnel is closed"}));
}

void TunConnection::bump_sockets() {
  if (parts_.tunnel) parts_.engine->bump_sockets(*parts_.tunnel);
}

bool TunConnection::protocol_running() const {
  if (!parts_.protocol.has_value()) return true;
  return parts_.protocol->state() == vpn::kTunnelConnected;
}

bool TunConnection::stealth_running() const {
  if (!parts_.client) return true;
  return parts_.engine->carrying(*parts_.client);
}

ipc::TransportInfo TunConnection::transport() const {
  switch (parts_.transport) {
    case kTransportWireGuard:
      return ipc::transport_info::WireGuard{};
    case kTransportProtocolEngine:
      return ipc::transport_info::OpenVpn{};
    default:
      return ipc::transport_info::Stealth{static_cast<ipc::StealthReason>(parts_.transport)};
  }
}

vpn::Result<bool> TunConnection::ping(std::chrono::nanoseconds timeout) {
  // The probe works on its own duplicate, which lives until this method returns, so the
  // connection's descriptor keeps its single owner.
  auto duplicate = host::Descriptor::duplicate(parts_.descriptor.get());
  if (!duplicate) {
    return unexpected(vpn::Error(
        vpn::Error::Platform{fmt::format("duplicating the interface: {}", duplicate.error())}));
  }
  return parts_.engine->ping(duplicate->get(), parts_.probe.source, parts_.probe.destination,
                             timeout);
}

vpn::Issued TunConnection::close() {
  tear_down();
  return parts_.issued;
}

void TunConnection::tear_down() {
  // The tunnel goes before the client that carries its packets, and the descriptor under both goes
  // last.
  parts_.tunnel.reset();
  parts_.client.reset();
  parts_.protocol = vpn::RunningProtocol();
  parts_.descriptor.reset();
}

}  // namespace qv::vpn_core
