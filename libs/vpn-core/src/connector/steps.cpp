/*
 * Runs one step of a connection offer and turns it into a TunConnection or a StepFailure.
 * WireGuard and stealth steps prepare a tunnel config and then share bring_up, which creates the
 * TUN through the host, starts the engine on it and waits for a handshake; a stealth step first
 * starts a carrying client and points the config at it. An engine step works the other way round:
 * the protocol engine makes the TUN itself and reports it through a TunSlot. Long waits on the
 * network race against the cancel token.
 */
#include <fmt/format.h>

#include <mutex>

#include "connector/step.hpp"
#include "qv/base/cancel.hpp"
#include "qv/tunnel/address.hpp"
#include "qv/vpn/endpoint.hpp"
#include "qv/vpn/handshake.hpp"
#include "qv/vpn/protocol_context.hpp"
#include "qv/vpn/protocol_descriptor.hpp"
#include "qv/vpn/protocol_start.hpp"

namespace qv::vpn_core {
namespace {

using namespace std::chrono_literals;

constexpr base::Clock::Duration kStealthStartBudget = 15s;
constexpr base::Clock::Duration kStealthHandshakeBudget = 30s;

constexpr const char* kNoTunInterface = "the engine reported no utun interface";

// The TUN descriptor of an engine step: filled by the engine's tunnel callback on the
// engine's own thread, taken by the step once the tunnel has connected. "TUN lock" is held
// only for the swap.
class TunSlot {
 public:
  // Stores a duplicate of the reported descriptor, so take() never hands out the very number the
  // engine reported. A second report replaces the first, and a missing one is an error that leaves
  // the slot as it was.
  vpn::Result<void> put(std::optional<int> reported) {
    if (!reported) return unexpected(vpn::Error(vpn::Error::Setup{kNoTunInterface}));
    auto duplicate = host::Descriptor::duplicate(*reported);
    if (!duplicate) {
      return unexpected(vpn::Error(
          vpn::Error::Platform{fmt::format("duplicating the utun: {}", duplicate.error())}));
    }
    host::Descriptor previous;
    {
      std::lock_guard lock(mutex_);
      previous = std::exchange(descriptor_, std::move(*duplicate));
    }
    return {};  // `previous` closes here, outside the lock
  }

  // Moves the descriptor out and leaves an empty one behind, so a second take, or one before a
  // successful put, gives an empty descriptor. engine_step checks for that.
  host::Descriptor take() {
    std::lock_guard lock(mutex_);
    return std::exchange(descriptor_, host::Descriptor());
  }

 private:
  std::mutex mutex_;  // "TUN lock"
  host::Descriptor descriptor_;
};

}  // namespace

std::string protocol_server_text(const std::vector<vpn::ProtocolServer>& servers) {
  if (servers.empty() || !servers.front().port) return {};
  return tunnel::SocketAddress{servers.front().address, *servers.front().port}.to_string();
}

// Derives the config and the probe addresses before the host is touched, so a failure here has no
// leftover to keep. step.endpoint is used as an index without a check and must lie within the
// offer's endpoints. The null client tells bring_up that nothing carries this tunnel.
asio::awaitable<TunConnector::StepResult> TunConnector::wireguard_step(
    host::Interfaces& host, base::CancelToken cancel, const vpn::Issued& issued,
    const vpn::OfferStep::WireGuard& step) {
  const auto& endpoint = issued.offer.endpoints[step.endpoint].endpoint;
  auto config = vpn::tunnel_config(issued.offer.private_key.view(), endpoint);
  if (!config) co_return unexpected(StepFailure{std::move(config.error()), std::nullopt});
  auto probe = vpn::probe_addresses(*config);
  if (!probe) co_return unexpected(StepFailure{std::move(probe.error()), std::nullopt});
  auto up = bring_up(host, std::move(cancel), issued, step.endpoint, std::move(*config), *probe,
                     budget(step.budget), nullptr, kTransportWireGuard);
  auto result = co_await std::move(up);
  co_return result;
}

asio::awaitable<TunConnector::StepResult> TunConnector::stealth_step(
    host::Interfaces& host, base::CancelToken cancel, const vpn::Issued& issued,
    const vpn::OfferStep::Stealth& step) {
  const auto& endpoint = issued.offer.endpoints[step.endpoint].endpoint;
  auto config = vpn::tunnel_config(issued.offer.private_key.view(), endpoint);
  if (!config) co_return unexpected(StepFailure{std::move(config.error()), std::nullopt});
  auto probe = vpn::probe_addresses(*config);
  if (!probe) co_return unexpected(StepFailure{std::move(probe.error()), std::nullopt});
  // The server is resolved to an address before the client starts, so a transport without a usable
  // one fails with nothing running yet.
  auto server = stealth_server(*step.transport);
  if (!server) co_return unexpected(StepFailure{std::move(server.error()), std::nullopt});

  auto carrying = engine_->carry(*step.transport, *server, budget(kStealthStartBudget));
  // The token is copied here because bring_up needs it again below. The result has two layers: the
  // outer one is empty when the cancel won the race, the inner one holds the client or the reason
  // its start failed.
  auto raced = base::until_cancelled(cancel, std::move(carrying));
  auto started = co_await std::move(raced);
  if (!started) co_return unexpected(StepFailure{vpn::Error::Cancelled{}, std::nullopt});
  if (!*started) co_return unexpected(StepFailure{std::move(started->error()), std::nullopt});
  std::unique_ptr<StealthClient> client = std::move(**started);

  // Rewrites the config to send WireGuard traffic to the client's local address. This has to come
  // before bring_up, which passes the config to both the host and the engine. If it fails, the
  // client is destroyed with this coroutine.
  auto pointed = vpn::use_loopback_endpoint(*config, client->local_address());
  if (!pointed) co_return unexpected(StepFailure{std::move(pointed.error()), std::nullopt});
  auto up = bring_up(host, std::move(cancel), issued, step.endpoint, std::move(*config), *probe,
                     budget(kStealthHandshakeBudget), std::move(client), step.reason);
  auto result = co_await std::move(up);
  co_return result;
}

asio::awaitable<TunConnector::StepResult> TunConnector::bring_up(
    host::Interfaces& host, base::CancelToken cancel, const vpn::Issued& issued,
    std::size_t endpoint, tunnel::TunnelConfig config, vpn::ProbeAddresses probe,
    base::Clock::Duration handshake_budget, std::unique_ptr<StealthClient> client,
    std::uint8_t transport) {
  // The work runs on the blocking pool and takes its own copy of the config, which is still needed
  // below. The host is only referenced, so it must outlive the call. The cancel token is not raced
  // here; it is first watched during the handshake wait.
  auto establishing =
      host_call<host::Descriptor>(blocking_, [&host, config] { return host.establish(config); });
  auto descriptor = co_await std::move(establishing);
  if (!descriptor) co_return unexpected(StepFailure{std::move(descriptor.error()), std::nullopt});

  // The engine gets the bare descriptor number while ownership stays in this coroutine. If the
  // start fails, the leftover holds the descriptor with no tunnel, which keeps the new TUN open
  // until the leftover is dropped.
  auto started = engine_->start(descriptor->get(), config);
  if (!started) {
    co_return unexpected(
        StepFailure{std::move(started.error()), Leftover(nullptr, std::move(*descriptor))});
  }
  std::unique_ptr<EngineTunnel> tunnel = std::move(*started);
  // Moves the tunnel and descriptor into the failure, so it may run only once; each use below
  // returns at once. The stealth client is not part of the leftover and ends with this coroutine.
  const auto leave = [&](vpn::Error error) {
    return unexpected(
        StepFailure{std::move(error), Leftover(std::move(tunnel), std::move(*descriptor))});
  };

  // Taken from the offer and not from the config, whose endpoint is a loopback address during a
  // stealth step.
  const std::string& server = issued.offer.endpoints[endpoint].endpoint.server_endpoint;
  auto waiting =
      vpn::wait_for_handshake(clock_, *tunnel, config.public_key, server, handshake_budget);
  auto raced = base::until_cancelled(cancel, std::move(waiting));
  auto waited = co_await std::move(raced);
  if (!waited) co_return leave(vpn::Error::Cancelled{});
  if (!*waited) co_return leave(std::move(waited->error()));

  // The bytes received so far become the baseline for the health record. With rx_bytes at 148
  // after the handshake, health starts at value 148 with no misses.
  auto stats = engine_->peer_stats(*tunnel, config.public_key);
  if (!stats) co_return leave(vpn::Error::Tunnel{std::move(stats.error())});

  co_return std::make_shared<TunConnection>(TunConnection::Parts{
      .client = std::move(client),
      .tunnel = std::move(tunnel),
      .protocol = {},
      .issued = issued,
      .engine = engine_,
      .health = {.value = stats->rx_bytes, .since = clock_.now(), .misses = 0},
      .descriptor = std::move(*descriptor),
      .probe = probe,
      .endpoint = endpoint,
      .transport = transport,
      .wireguard = true,
      .peer = config.public_key,
  });
}

// Failures here carry no leftover, because the TUN comes from the protocol engine and not from the
// host.
asio::awaitable<TunConnector::StepResult> TunConnector::engine_step(
    base::CancelToken cancel, const vpn::Issued& issued, const vpn::OfferStep::Engine& step) {
  const auto fail = [](vpn::Error error) {
    return unexpected(StepFailure{std::move(error), std::nullopt});
  };
  const auto& endpoint = issued.offer.endpoints[step.endpoint].endpoint;
  auto descriptor = vpn::ProtocolDescriptor::for_step(
      *step.transport, issued.offer.private_key.view(), step.port, step.tcp);
  auto servers = descriptor.servers();
  if (!servers) co_return fail(std::move(servers.error()));
  // Computed now because the descriptor is moved into start_protocol below, while the text is
  // needed for the finished connection.
  const std::string protocol_server = protocol_server_text(*servers);
  auto probe = vpn::probe_addresses(endpoint);
  if (!probe) co_return fail(std::move(probe.error()));
  auto dns = vpn::TunnelContext::parse_dns(endpoint);
  if (!dns) co_return fail(std::move(dns.error()));

  // Shared with the callback, which runs on the engine's thread and may still hold the slot after
  // this step has returned.
  auto slot = std::make_shared<TunSlot>();
  vpn::TunnelContext context{
      .dns = std::move(*dns),
      .endpoint = endpoint,
      .on_tunnel = [slot](std::optional<int> reported) { return slot->put(reported); },
  };
  auto starting = vpn::start_protocol(clock_, engines_, std::move(descriptor), std::move(context),
                                      budget(step.budget));
  auto raced = base::until_cancelled(cancel, std::move(starting));
  auto started = co_await std::move(raced);
  if (!started) co_return fail(vpn::Error::Cancelled{});
  if (!*started) {
    // The error is either a timeout or a vpn::Error. A timeout is reported as a setup error, and
    // the std::get below relies on this branch having ruled it out.
    if (std::holds_alternative<base::TimedOut>(started->error())) {
      co_return fail(vpn::Error::Setup{"protocol attempt timed out"});
    }
    co_return fail(std::get<vpn::Error>(std::move(started->error())));
  }
  vpn::RunningProtocol protocol = std::move(**started);

  // The start has finished by now, so an empty slot means that no descriptor was stored.
  host::Descriptor tun = slot->take();
  if (!tun) co_return fail(vpn::Error::Setup{kNoTunInterface});
  // A failure from here on closes the descriptor and stops the tunnel in the background.
  auto counters = protocol->counters();
  if (!counters) co_return fail(std::move(counters.error()));
  auto address = protocol->ipv4_address();
  if (!address) co_return fail(std::move(address.error()));

  vpn::Issued connected = issued;
  connected.offer.endpoints[step.endpoint].endpoint.internal_ip = address->to_string();
  co_return std::make_shared<TunConnection>(TunConnection::Parts{
      .client = nullptr,
      .tunnel = nullptr,
      .protocol = std::move(protocol),
      .issued = std::move(connected),
      .engine = engine_,
      .health = {.value = counters->rx_bytes, .since = clock_.now(), .misses = 0},
      .descriptor = std::move(tun),
      .probe = {.source = *address, .destination = probe->destination},
      .endpoint = step.endpoint,
      .protocol_server = protocol_server,
      .transport = kTransportProtocolEngine,
      .wireguard = false,
      .peer = std::nullopt,
  });
}

}  // namespace qv::vpn_core
