#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "qv/tunnel/uapi.hpp"
#include "qv/vpn/error.hpp"
#include "qv/vpn/protocol_context.hpp"
#include "qv/vpn/protocol_descriptor.hpp"

// The two interfaces behind which every protocol other than WireGuard runs (OpenVPN here), and
// the table of engines the connector starts them through.
namespace qv::vpn {

// The state byte of a protocol tunnel: connecting, then connected, or ended or failed. Once
// ended or failed it never changes.
inline constexpr std::uint8_t kTunnelConnecting = 0;
inline constexpr std::uint8_t kTunnelConnected = 1;
inline constexpr std::uint8_t kTunnelEnded = 2;
inline constexpr std::uint8_t kTunnelFailed = 3;

// A tunnel started by a protocol engine. The engine's own threads move its state; every
// operation may be called from any thread and blocks no longer than the tunnel's own lock.
// The core holds it in a RunningProtocol, which calls stop() on a cleanup thread.
class ProtocolTunnel {
 public:
  virtual ~ProtocolTunnel() = default;

  virtual std::uint8_t state() const = 0;
  // Bytes received and sent; `last_handshake` holds the time of the last packet, if known.
  virtual Result<tunnel::PeerStats> counters() const = 0;
  // The name of the tunnel's TUN interface.
  virtual std::string interface() const = 0;
  virtual Result<asio::ip::address_v4> ipv4_address() const = 0;
  virtual Result<void> stop() = 0;
};

using ProtocolStart = Result<std::unique_ptr<ProtocolTunnel>>;

// Starts tunnels of one protocol. Shared (counted) between the connector and start-up.
class ProtocolEngine {
 public:
  virtual ~ProtocolEngine() = default;

  // Runs on the core's run time and never blocks a worker. Failures are values. When the
  // caller drops the start (asio's cancellation: a time-out or a cancelled attempt) it ends
  // promptly, with any result, and releases what it has started.
  virtual asio::awaitable<ProtocolStart> start(ProtocolDescriptor descriptor,
                                               TunnelContext context) = 0;
};

// One optional engine per protocol, filled once at start-up; a new one has neither.
struct ProtocolEngines {
  std::shared_ptr<ProtocolEngine> openvpn;
  std::shared_ptr<ProtocolEngine> ikev2;

  // The start of the engine that the descriptor's transport needs (OpenVpn: `openvpn`, Ikev2:
  // `ikev2`), which it keeps alive while it runs. Without that engine the result is ready at
  // once: Setup "OpenVPN engine is not linked" or "IKEv2 engine is not linked"; any other
  // transport gives Setup "invalid engine protocol". The context is then dropped.
  asio::awaitable<ProtocolStart> start(ProtocolDescriptor descriptor, TunnelContext context) const;
};

}  // namespace qv::vpn
