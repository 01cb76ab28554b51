#pragma once

#include <cstdint>

#include "qv/vpn_core/connector_engine.hpp"
#include "qv/vpn_core/host_platform.hpp"

namespace qv::vpn_core {

// The text of `carry` when no Tessline client was given to the engine.
inline constexpr std::string_view kNoStealthClient = "Tessline is not available in this build";

// The connector's engine over the WireGuard bridge. Its UDP sockets carry base::kSocketMark,
// so that the policy rule sends them around the tunnel. Holds no state besides its settings;
// thread-safe.
class WireGuardEngine final : public Engine {
 public:
  // `tun` names the tunnel's interface for `ping` and binds the probe to it. `log_level` is
  // handed to the bridge: 0 forwards no bridge log lines, 1 its errors, 2 and more its verbose
  // lines too. Without `stealth`, every `carry` fails with kNoStealthClient.
  WireGuardEngine(std::shared_ptr<host::Tun> tun, std::uint8_t log_level, StealthStart stealth = {})
      : tun_(std::move(tun)), log_level_(log_level), stealth_(std::move(stealth)) {}

  // Also stops the new tunnel from following its peer to new addresses.
  vpn::Result<std::unique_ptr<EngineTunnel>> start(int descriptor,
                                                   const tunnel::TunnelConfig& config) override;
  tunnel::Result<tunnel::PeerStats> peer_stats(const EngineTunnel& tunnel,
                                               const tunnel::Key& peer) override;
  void bump_sockets(const EngineTunnel& tunnel) override;
  asio::awaitable<vpn::Result<std::unique_ptr<StealthClient>>> carry(
      api::StealthTransport transport, tunnel::SocketAddress server,
      base::Clock::Duration budget) override;
  bool carrying(const StealthClient& client) override;
  bool ping(int descriptor, asio::ip::address_v4 source, asio::ip::address_v4 destination,
            std::chrono::nanoseconds timeout) override;

 private:
  std::shared_ptr<host::Tun> tun_;
  std::uint8_t log_level_;
  StealthStart stealth_;
};

}  // namespace qv::vpn_core
