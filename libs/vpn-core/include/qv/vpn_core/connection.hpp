#pragma once

// A live connection as the connection owner and its life cycle use it. The connector makes
// it (WireGuard on the tunnel's descriptor, WireGuard over Tessline, or an OpenVPN tunnel);
// whoever holds the last reference owns it, and dropping it without `close` tears it down in
// the same order as `close`.
//
// Threads: every operation is called from the owner's task, except `close` and `ping`, which
// block and run on the core's blocking pool. A connection is never used from two threads at
// once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "qv/ipc/connection_state.hpp"
#include "qv/tunnel/uapi.hpp"
#include "qv/vpn/error.hpp"
#include "qv/vpn/health.hpp"
#include "qv/vpn/issued.hpp"

namespace qv::vpn_core {

// The byte counts of a live connection.
struct Traffic {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;

  // The issued request's location.
  virtual const std::string& location() const = 0;

  // Blocking call into the tunnel. The tunnel's counters: the protocol tunnel's for OpenVPN,
  // the WireGuard peer's otherwise; `Tunnel` when the bridge fails, `Setup` "the tunnel is
  // closed" once the tunnel is off.
  virtual vpn::Result<tunnel::PeerStats> stats() = 0;

  // The byte counts of `stats`; none when they cannot be read.
  std::optional<Traffic> peer_stats() {
    auto read = stats();
    if (!read) return std::nullopt;
    return Traffic{read->rx_bytes, read->tx_bytes};
  }

  // Has a WireGuard tunnel rebind its sockets to the current network; nothing otherwise.
  virtual void bump_sockets() = 0;

  // A WireGuard tunnel carries the connection (directly or over Tessline).
  virtual bool wireguard() const = 0;
  // False once an OpenVPN tunnel of this connection stopped running; true without one.
  virtual bool protocol_running() const = 0;
  // False once the Tessline client of this connection stopped; true without one.
  virtual bool stealth_running() const = 0;

  // The receive counter watch of the health check; the owner's alone.
  virtual vpn::HealthMonitor& health() = 0;

  // Blocking, up to `timeout`. One ICMP echo through the tunnel from the probe's source to
  // its destination: true when a reply came or the probe could not be made (logged), false
  // when none came in time. `Platform` "duplicating the interface: {}" when the tunnel's
  // descriptor cannot be duplicated for the probe.
  virtual vpn::Result<bool> ping(std::chrono::nanoseconds timeout) = 0;

  // The issued peer of the connection (a copy made when it connected).
  virtual const vpn::Issued& issued() const = 0;

  // The position of the endpoint that answered in the issued offer's `endpoints`; the
  // connected state shows that endpoint. Connections that know it override the default.
  virtual std::size_t endpoint_index() const { return 0; }
  // The server's address and port as the connected state shows them, when the tunnel does not
  // run to the endpoint's WireGuard "server_endpoint" (an OpenVPN server).
  virtual std::optional<std::string> server_endpoint() const { return std::nullopt; }

  // What carries the tunnel, as the connected state shows it. The default tells WireGuard
  // from OpenVPN only; a Tessline connection overrides it with its step's reason.
  virtual ipc::TransportInfo transport() const {
    if (wireguard()) return ipc::transport_info::WireGuard{};
    return ipc::transport_info::OpenVpn{};
  }

  // Blocking. Turns the WireGuard tunnel off, drops the Tessline client and the protocol
  // tunnel (stopped on a cleanup thread), closes the descriptor and gives the issued peer.
  // Later calls of `stats` give "the tunnel is closed".
  virtual vpn::Issued close() = 0;
};

}  // namespace qv::vpn_core
