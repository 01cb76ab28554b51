#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "qv/tunnel/key.hpp"
#include "qv/vpn/endpoint.hpp"
#include "qv/vpn/protocol_start.hpp"
#include "qv/vpn_core/connection.hpp"
#include "qv/vpn_core/connector_engine.hpp"
#include "qv/vpn_core/host_descriptor.hpp"

namespace qv::vpn_core {

// How a connection reaches its server (the `transport` byte).
inline constexpr std::uint8_t kTransportProtocolEngine = 3;
inline constexpr std::uint8_t kTransportWireGuard = 5;
// Tessline connections carry their stealth reason (0 chosen, 1 WireGuard blocked, 2 remembered).

// A live connection made by TunConnector: WireGuard on the tunnel's descriptor (a tunnel),
// WireGuard over Tessline (a client and a tunnel) or an OpenVPN tunnel (a running protocol).
class TunConnection final : public Connection {
 public:
  struct Parts {
    std::unique_ptr<StealthClient> client;
    std::unique_ptr<EngineTunnel> tunnel;
    vpn::RunningProtocol protocol;
    vpn::Issued issued;
    std::shared_ptr<Engine> engine;
    vpn::HealthMonitor health;
    // The connector's own duplicate of the tunnel's descriptor.
    host::Descriptor descriptor;
    vpn::ProbeAddresses probe;
    std::size_t endpoint = 0;  // in the offer's endpoints
    // The protocol server the tunnel runs to ("10.0.0.4:1194"); empty for WireGuard.
    std::string protocol_server = {};
    std::uint8_t transport = kTransportWireGuard;
    bool wireguard = true;
    std::optional<tunnel::Key> peer;  // the WireGuard peer whose counters `stats` reads
  };

  explicit TunConnection(Parts parts) : parts_(std::move(parts)) {}
  TunConnection(const TunConnection&) = delete;
  TunConnection& operator=(const TunConnection&) = delete;
  // Tears down as `close` does.
  ~TunConnection() override { tear_down(); }

  const std::string& location() const override { return parts_.issued.request.location; }
  vpn::Result<tunnel::PeerStats> stats() override;
  void bump_sockets() override;
  bool wireguard() const override { return parts_.wireguard; }
  bool protocol_running() const override;
  bool stealth_running() const override;
  vpn::HealthMonitor& health() override { return parts_.health; }
  vpn::Result<bool> ping(std::chrono::nanoseconds timeout) override;
  const vpn::Issued& issued() const override { return parts_.issued; }
  vpn::Issued close() override;

  // The offer's endpoint record of the connection.
  const api::EndpointV2& endpoint() const { return parts_.issued.offer.endpoints[parts_.endpoint]; }
  std::size_t endpoint_index() const override { return parts_.endpoint; }
  std::optional<std::string> server_endpoint() const override {
    if (parts_.protocol_server.empty()) return std::nullopt;
    return parts_.protocol_server;
  }
  // Tessline with its stealth reason, OpenVPN or WireGuard, by the `transport` byte.
  ipc::TransportInfo transport() const override;
  std::uint8_t transport_code() const { return parts_.transport; }
  const vpn::ProbeAddresses& probe() const { return parts_.probe; }

 private:
  // In this order: the WireGuard tunnel off, the Tessline client and the protocol tunnel
  // dropped, the descriptor closed.
  void tear_down();

  Parts parts_;
};

}  // namespace qv::vpn_core
