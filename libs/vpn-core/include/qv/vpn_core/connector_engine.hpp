#pragma once

// The engine through which the connector and its connections drive WireGuard and the Tessline
// client. WireGuardEngine is the real one; tests put a fake in its place.

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "qv/api/transport.hpp"
#include "qv/base/clock.hpp"
#include "qv/base/result.hpp"
#include "qv/tunnel/address.hpp"
#include "qv/tunnel/config.hpp"
#include "qv/tunnel/key.hpp"
#include "qv/tunnel/uapi.hpp"
#include "qv/vpn/error.hpp"
#include "qv/vpn/handshake.hpp"

namespace qv::vpn_core {

// A running WireGuard tunnel, owned by whoever holds it: dropping it turns the tunnel off, which
// blocks until the device has closed. Its peer_stats is the handshake wait's source.
class EngineTunnel : public vpn::PeerStatsSource {};

// A running Tessline client: a local UDP socket whose datagrams it carries to the server.
// Dropping it ends its session without waiting for it.
class StealthClient {
 public:
  virtual ~StealthClient() = default;

  // 127.0.0.1 and the port the system chose; the WireGuard tunnel's endpoint.
  virtual tunnel::SocketAddress local_address() const = 0;
  // False once the session task has ended, whatever the reason. Never blocks.
  virtual bool is_running() const = 0;
};

// Starts a Tessline client for a transport at the server's socket address, within the budget.
// A failure is the client's own error; dropping the start drops the connection in progress.
using StealthStart =
    std::function<asio::awaitable<Result<std::unique_ptr<StealthClient>, vpn::StealthError>>(
        api::StealthTransport transport, tunnel::SocketAddress server,
        base::Clock::Duration budget)>;

// Shared (counted) by the connector and every connection it makes. Every operation but
// `carry` is a synchronous call made on the caller's thread.
class Engine {
 public:
  virtual ~Engine() = default;

  // Starts WireGuard on `descriptor` (which stays the caller's) with `config`; `Tunnel` when
  // the bridge refuses.
  virtual vpn::Result<std::unique_ptr<EngineTunnel>> start(int descriptor,
                                                           const tunnel::TunnelConfig& config) = 0;

  // The counters and handshake of the tunnel's peer.
  virtual tunnel::Result<tunnel::PeerStats> peer_stats(const EngineTunnel& tunnel,
                                                       const tunnel::Key& peer) = 0;

  // Has the tunnel rebind its sockets to the current network.
  virtual void bump_sockets(const EngineTunnel& tunnel) = 0;

  // Starts the Tessline client; `Stealth` with the client's text when it does not start.
  // Runs in the calling task.
  virtual asio::awaitable<vpn::Result<std::unique_ptr<StealthClient>>> carry(
      api::StealthTransport transport, tunnel::SocketAddress server,
      base::Clock::Duration budget) = 0;

  // Whether the client still carries datagrams.
  virtual bool carrying(const StealthClient& client) = 0;

  // Blocking, up to `timeout`. One ICMP echo through the tunnel on `descriptor` (which stays
  // the caller's): false only when no reply came in time; a probe that cannot be made is
  // logged and counts as true.
  virtual bool ping(int descriptor, asio::ip::address_v4 source, asio::ip::address_v4 destination,
                    std::chrono::nanoseconds timeout) = 0;
};

}  // namespace qv::vpn_core
