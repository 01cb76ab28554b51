/*
 * Connects the connector's engine interface to the WireGuard bridge, the Tessline client and the
 * ICMP probe. `start` wraps a bridge device in a BridgeTunnel and passes it to the caller as an
 * EngineTunnel, which later calls hand back to reach the device. Errors from `start` and `carry`
 * are turned into vpn::Error, while `peer_stats` passes the tunnel's own error through.
 */
#include "qv/base/socket_mark.hpp"
#include "qv/tunnel/wireguard_tunnel.hpp"
#include "qv/vpn_core/tunnel_probe.hpp"
#include "qv/vpn_core/wireguard_engine.hpp"

namespace qv::vpn_core {
namespace {

// A tunnel of the bridge; dropping it turns the device off.
class BridgeTunnel final : public EngineTunnel {
 public:
  explicit BridgeTunnel(tunnel::WireGuardTunnel tunnel) : tunnel_(std::move(tunnel)) {}

  tunnel::Result<tunnel::PeerStats> peer_stats(const tunnel::Key& peer) const override {
    return tunnel_.peer_stats(peer);
  }
  const tunnel::WireGuardTunnel& device() const { return tunnel_; }

 private:
  // Held by value, so the device lives exactly as long as this wrapper.
  tunnel::WireGuardTunnel tunnel_;
};

const tunnel::WireGuardTunnel& device_of(const EngineTunnel& tunnel) {
  // Every tunnel of this engine was made by `start`.
  return static_cast<const BridgeTunnel&>(tunnel).device();
}

}  // namespace

vpn::Result<std::unique_ptr<EngineTunnel>> WireGuardEngine::start(
    int descriptor, const tunnel::TunnelConfig& config) {
  auto started = tunnel::WireGuardTunnel::start(descriptor, config, log_level_, base::kSocketMark);
  if (!started) return unexpected(vpn::Error(vpn::Error::Tunnel{std::move(started.error())}));
  started->disable_some_roaming();
  return std::make_unique<BridgeTunnel>(std::move(*started));
}

tunnel::Result<tunnel::PeerStats> WireGuardEngine::peer_stats(const EngineTunnel& tunnel,
                                                              const tunnel::Key& peer) {
  // A virtual call, so no cast to BridgeTunnel is needed here.
  return tunnel.peer_stats(peer);
}

void WireGuardEngine::bump_sockets(const EngineTunnel& tunnel) {
  // The cast behind device_of is unchecked: a tunnel made by another Engine implementation must
  // not be passed in.
  device_of(tunnel).bump_sockets();
}

asio::awaitable<vpn::Result<std::unique_ptr<StealthClient>>> WireGuardEngine::carry(
    api::StealthTransport transport, tunnel::SocketAddress server, base::Clock::Duration budget) {
  // Tested before the call below, since there is no start function to invoke when none was given.
  if (!stealth_) {
    co_return unexpected(
        vpn::Error(vpn::Error::Stealth{vpn::StealthError{std::string(kNoStealthClient)}}));
  }
  auto starting = stealth_(std::move(transport), server, budget);
  auto client = co_await std::move(starting);
  if (!client) co_return unexpected(vpn::Error(vpn::Error::Stealth{std::move(client.error())}));
  co_return std::move(*client);
}

bool WireGuardEngine::carrying(const StealthClient& client) {
  // Reports the client's own state at this moment; no packet is sent to find out.
  return client.is_running();
}

bool WireGuardEngine::ping(int descriptor, asio::ip::address_v4 source,
                           asio::ip::address_v4 destination, std::chrono::nanoseconds timeout) {
  return probe::ping(*tun_, descriptor, source, destination, timeout);
}

}  // namespace qv::vpn_core
