#pragma once

#include <asio/thread_pool.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "qv/api/middleware_client.hpp"
#include "qv/base/clock.hpp"
#include "qv/vpn/lease.hpp"
#include "qv/vpn/peer_api.hpp"
#include "qv/vpn/protocol_engine.hpp"
#include "qv/vpn_core/connector.hpp"
#include "qv/vpn_core/connector_engine.hpp"
#include "qv/vpn_core/tun_connection.hpp"

namespace qv::vpn_core {

// The Tessline server of a transport: its "address" read as an IP address and port, else
// `InvalidField` "address" with that text.
vpn::Result<tunnel::SocketAddress> stealth_server(const api::StealthTransport& transport);

// Turns a phase of a connection attempt into a live TunConnection: asks the service for an
// offer, works through the offer's steps one at a time (WireGuard on the tunnel's descriptor,
// WireGuard over Tessline, or an OpenVPN tunnel of a protocol engine) and hands peers back.
//
// Made once at start-up and shared (counted) by the owner and the attempt tasks; only the lease
// memory changes afterwards, under its own lock. The blocking pool and the clock outlive it.
// Host calls (`establish`, `block`) run on the blocking pool.
class TunConnector final : public PhaseConnector {
 public:
  // The service reached through `client` (its calls on `blocking`), an empty lease memory, a
  // new WireGuardEngine probing through `tun` with `engine_log_level` and `stealth` as its
  // Tessline client (none: Tessline steps fail), no protocol engines.
  TunConnector(std::shared_ptr<const api::MiddlewareClient> client, asio::thread_pool& blocking,
                 base::Clock& clock, std::shared_ptr<host::Tun> tun, std::uint8_t engine_log_level,
                 bool v2_enabled, StealthStart stealth = {});

  // The same over any peer API and engine.
  TunConnector(std::shared_ptr<vpn::PeerApi> api, std::shared_ptr<Engine> engine,
               asio::thread_pool& blocking, base::Clock& clock, bool v2_enabled);

  TunConnector(const TunConnector&) = delete;
  TunConnector& operator=(const TunConnector&) = delete;

  // Replaces the protocol engines; only before the connector is shared.
  TunConnector& with_protocol_engines(vpn::ProtocolEngines engines) {
    engines_ = std::move(engines);
    return *this;
  }

  // A step's time budget: `duration` divided by the connector's divisor (1 in this system).
  base::Clock::Duration budget(base::Clock::Duration duration) const;

  bool v2_enabled() const override { return v2_enabled_; }

  asio::awaitable<PhaseResult> connect_phase(host::Interfaces& host, base::CancelToken cancel,
                                             base::SecureString token, api::ConnectRequest request,
                                             vpn::TransportPolicy phase,
                                             std::optional<vpn::Issued> old) override;

  asio::awaitable<PhaseResult> try_endpoints(host::Interfaces& host, base::CancelToken cancel,
                                             vpn::Issued issued,
                                             vpn::TransportPolicy phase) override;

  // With a lease by lease, otherwise by public key through the offer's API version; a released
  // lease is forgotten. A failure is `Middleware` of the service's error.
  asio::awaitable<vpn::Result<void>> release_issued(base::SecureString token,
                                                    vpn::Issued issued) override;

  // `release_issued`, a failure logged at warning level as "releasing the peer failed: {}".
  asio::awaitable<void> release_quietly(base::SecureString token, vpn::Issued issued);

  // The leases held for OpenVPN and IKEv2 offers.
  vpn::LeaseMemory& leases() { return *leases_; }

 private:
  struct Leftover;
  struct StepFailure;
  using StepResult = Result<std::shared_ptr<TunConnection>, StepFailure>;

  asio::awaitable<StepResult> wireguard_step(host::Interfaces& host, base::CancelToken cancel,
                                             const vpn::Issued& issued,
                                             const vpn::OfferStep::WireGuard& step);
  asio::awaitable<StepResult> stealth_step(host::Interfaces& host, base::CancelToken cancel,
                                           const vpn::Issued& issued,
                                           const vpn::OfferStep::Stealth& step);
  asio::awaitable<StepResult> engine_step(base::CancelToken cancel, const vpn::Issued& issued,
                                          const vpn::OfferStep::Engine& step);
  // Steps 3 to 7 of a WireGuard step: the host's tunnel, the engine's tunnel on it and the
  // handshake; `client` carries the tunnel for a Tessline step.
  asio::awaitable<StepResult> bring_up(host::Interfaces& host, base::CancelToken cancel,
                                       const vpn::Issued& issued, std::size_t endpoint,
                                       tunnel::TunnelConfig config, vpn::ProbeAddresses probe,
                                       base::Clock::Duration handshake_budget,
                                       std::unique_ptr<StealthClient> client,
                                       std::uint8_t transport);

  std::shared_ptr<vpn::PeerApi> api_;
  std::shared_ptr<vpn::LeaseMemory> leases_;
  std::shared_ptr<Engine> engine_;
  vpn::ProtocolEngines engines_;
  std::uint32_t budget_divisor_ = 1;
  bool v2_enabled_;
  asio::thread_pool& blocking_;
  base::Clock& clock_;
};

}  // namespace qv::vpn_core
