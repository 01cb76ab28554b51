/*
 * Runs one phase of a connection attempt from the offer to a live connection or a failure.
 * connect_phase obtains the offer, gives back an old peer it replaces and passes the new one to
 * try_endpoints, which awaits the steps in turn and stops at the first that succeeds. When no step
 * does, the host is normally told to block before the failure is returned. A peer whose phase
 * fails is released by connect_phase, not by try_endpoints.
 */
#include <vector>

#include "connector/step.hpp"
#include "qv/base/log.hpp"
#include "qv/vpn/middleware_peer_api.hpp"
#include "qv/vpn/peer.hpp"
#include "qv/vpn_core/wireguard_engine.hpp"

namespace qv::vpn_core {
namespace {

using vpn::PolicyKind;

// WireGuard and Tessline phases visit at most this many endpoints; the others visit all.
constexpr std::size_t kWireGuardStepLimit = 4;

std::optional<std::size_t> step_limit(PolicyKind kind) {
  switch (kind) {
    case PolicyKind::OpenVpnUdp:
    case PolicyKind::OpenVpnTcp:
    case PolicyKind::OpenVpnTcp443:
    case PolicyKind::ChosenOpenVpn:
    case PolicyKind::Ikev2:
      return std::nullopt;
    default:
      return kWireGuardStepLimit;
  }
}

// Relies on the order of the variant's alternatives: WireGuard is index 0 and Tessline index 1, so
// reordering them would mislabel the log.
std::string_view step_name(const vpn::OfferStep& step) {
  switch (step.value.index()) {
    case 0:
      return "WireGuard";
    case 1:
      return "Tessline";
    default:
      return "OpenVPN";
  }
}

// The result is an index into the offer's endpoints; try_endpoints also uses it to index its
// `dead` flags.
std::size_t step_endpoint(const vpn::OfferStep& step) {
  return std::visit([](const auto& kind) { return kind.endpoint; }, step.value);
}

// The server a step contacts, for its log lines: an engine step's own server (an OpenVPN
// endpoint's WireGuard server is not the one it talks to), else the endpoint's.
std::string step_server(const vpn::Issued& issued, const vpn::OfferStep& step) {
  const std::string& endpoint =
      issued.offer.endpoints[step_endpoint(step)].endpoint.server_endpoint;
  const auto* engine = std::get_if<vpn::OfferStep::Engine>(&step.value);
  if (engine == nullptr) return endpoint;
  // This descriptor is built with an empty argument in second place, only to read its server list;
  // it is never started. If the list cannot be read or gives no text, the endpoint's server is
  // logged instead.
  auto servers =
      vpn::ProtocolDescriptor::for_step(*engine->transport, {}, engine->port, engine->tcp)
          .servers();
  std::string server = servers ? protocol_server_text(*servers) : std::string();
  return server.empty() ? endpoint : server;
}

// A new lease on an unchanged key counts as a different offer, and so does a new key on the same
// lease.
bool offers_differ(const vpn::Offer& a, const vpn::Offer& b) {
  return a.public_key != b.public_key || a.lease_id != b.lease_id;
}

vpn::Failure failure_of(vpn::Error error) {
  return vpn::Failure{std::move(error), std::nullopt, std::nullopt};
}

}  // namespace

vpn::Result<tunnel::SocketAddress> stealth_server(const api::StealthTransport& transport) {
  auto server = tunnel::SocketAddress::parse(transport.address);
  if (!server)
    return unexpected(vpn::Error(vpn::Error::InvalidField{"address", transport.address}));
  return *server;
}

TunConnector::TunConnector(std::shared_ptr<const api::MiddlewareClient> client,
                               asio::thread_pool& blocking, base::Clock& clock,
                               std::shared_ptr<host::Tun> tun, std::uint8_t engine_log_level,
                               bool v2_enabled, StealthStart stealth)
    : TunConnector(
          std::make_shared<vpn::MiddlewarePeerApi>(std::move(client), blocking),
          std::make_shared<WireGuardEngine>(std::move(tun), engine_log_level, std::move(stealth)),
          blocking, clock, v2_enabled) {}

TunConnector::TunConnector(std::shared_ptr<vpn::PeerApi> api, std::shared_ptr<Engine> engine,
                           asio::thread_pool& blocking, base::Clock& clock, bool v2_enabled)
    : api_(std::move(api)),
      leases_(std::make_shared<vpn::LeaseMemory>()),
      engine_(std::move(engine)),
      v2_enabled_(v2_enabled),
      blocking_(blocking),
      clock_(clock) {}

base::Clock::Duration TunConnector::budget(base::Clock::Duration duration) const {
  // Whole seconds are divided first and their remainder carried into the nanoseconds, so a
  // long budget loses no precision.
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // With a divisor of 4, 10.5 s splits into 10 whole seconds and 500,000,000 ns. The 2 seconds
  // left over from 10 / 4 join the rest as 2,500,000,000 ns, a quarter of which is 625,000,000 ns,
  // so the result is 2 s + 0.625 s = 2.625 s.
  const auto whole = std::chrono::duration_cast<seconds>(duration);
  const auto rest = std::chrono::duration_cast<nanoseconds>(duration - whole);
  const auto divisor = static_cast<std::int64_t>(budget_divisor_);
  const auto carried = nanoseconds((whole.count() % divisor) * 1'000'000'000 + rest.count());
  return std::chrono::duration_cast<base::Clock::Duration>(seconds(whole.count() / divisor) +
                                                           carried / divisor);
}

asio::awaitable<PhaseResult> TunConnector::connect_phase(
    host::Interfaces& host, base::CancelToken cancel, base::SecureString token,
    api::ConnectRequest request, vpn::TransportPolicy phase, std::optional<vpn::Issued> old) {
  const vpn::OfferServices services{*api_, *leases_, clock_, v2_enabled_};
  auto asking = vpn::offer_for_policy(services, token, request, phase, cancel);
  auto offer = co_await std::move(asking);
  // When no offer comes, `old` is left unreleased, so that peer still stands at the service.
  if (!offer) co_return unexpected(failure_of(std::move(offer.error())));

  // The old peer is released only once its replacement is known. If key and lease are both
  // unchanged, the service has handed out the same peer again, and releasing it would take away
  // the one about to be used.
  if (old && offers_differ(old->offer, *offer)) {
    auto releasing = release_quietly(token, std::move(*old));
    co_await std::move(releasing);
  }

  vpn::Issued issued{std::move(request), std::move(*offer), 0};
  // A cancellation may arrive while the offer is being fetched. By then the peer exists at the
  // service, so it has to be given back before returning.
  if (cancel.is_cancelled()) {
    auto releasing = release_quietly(token, std::move(issued));
    co_await std::move(releasing);
    co_return unexpected(failure_of(vpn::Error::Cancelled{}));
  }
  // `issued` is copied into the call because it is needed again below to release the peer if the
  // steps fail.
  auto trying = try_endpoints(host, cancel, issued, phase);
  auto result = co_await std::move(trying);
  if (!result) {
    auto releasing = release_quietly(token, std::move(issued));
    co_await std::move(releasing);
  }
  co_return result;
}

asio::awaitable<PhaseResult> TunConnector::try_endpoints(host::Interfaces& host,
                                                         base::CancelToken cancel,
                                                         vpn::Issued issued,
                                                         vpn::TransportPolicy phase) {
  std::optional<vpn::Error> last_error;
  std::vector<vpn::OfferStep> steps;
  {
    // If the steps cannot be made, the list stays empty and the loop is skipped, but the host is
    // still blocked and this error is the one reported.
    auto made = issued.offer.steps(phase, issued.start, step_limit(phase.kind));
    if (made) {
      steps = std::move(*made);
    } else {
      last_error = std::move(made.error());
    }
  }
  // One flag per endpoint of the offer, set when a WireGuard failure rules out the endpoint's
  // remaining steps.
  std::vector<bool> dead(issued.offer.endpoints.size(), false);
  std::optional<std::string> wireguard_text;
  std::optional<std::string> others_text;
  // Holds what a failed step left behind until a later step succeeds, another failure replaces it
  // or the host has been asked to block. Dropping it earlier would break that hand-over.
  std::optional<Leftover> leftover;

  const std::size_t total = steps.size();
  // `n` counts from 1 for the log. Skipped steps keep their numbers, so the log may go from step
  // 1/4 straight to 3/4.
  for (std::size_t n = 1; n <= total; ++n) {
    const vpn::OfferStep& step = steps[n - 1];
    const std::size_t endpoint = step_endpoint(step);
    if (dead[endpoint]) continue;
    const std::string server = step_server(issued, step);
    base::log::info(kConnectorLogTarget, "step {}/{}: {} on {}", n, total, step_name(step), server);

    // Each branch only creates the coroutine; its body starts at the co_await below. The step it
    // refers to lives in `steps`, which stays unchanged for the whole loop.
    std::optional<asio::awaitable<StepResult>> running;
    if (const auto* wireguard = std::get_if<vpn::OfferStep::WireGuard>(&step.value)) {
      running.emplace(wireguard_step(host, cancel, issued, *wireguard));
    } else if (const auto* stealth = std::get_if<vpn::OfferStep::Stealth>(&step.value)) {
      running.emplace(stealth_step(host, cancel, issued, *stealth));
    } else {
      running.emplace(engine_step(cancel, issued, std::get<vpn::OfferStep::Engine>(step.value)));
    }
    auto outcome = co_await std::move(*running);
    if (outcome) {
      // The new connection is up, so the remains of the earlier step can go.
      leftover.reset();
      co_return std::shared_ptr<Connection>(std::move(*outcome));
    }

    StepFailure& failure = outcome.error();
    vpn::Error& error = failure.error;
    base::log::warn(kConnectorLogTarget, "{}: {}", server, error.text());
    // Replaced only when this step left something itself; otherwise the remains of an earlier step
    // are kept.
    if (failure.leftover) leftover = std::move(failure.leftover);

    // Cancelling ends the loop but not the method: the host is still blocked below, and the
    // failure carries Cancelled without a WireGuard text.
    if (error.is<vpn::Error::Cancelled>()) {
      last_error = std::move(error);
      wireguard_text.reset();
      break;
    }
    // Another VPN ends the attempt at once: no further step is tried and the host is not asked to
    // block.
    if (error.is<vpn::Error::AnotherVpn>()) {
      leftover.reset();
      co_return unexpected(failure_of(std::move(error)));
    }
    const bool wireguard_step = std::holds_alternative<vpn::OfferStep::WireGuard>(step.value);
    (wireguard_step ? wireguard_text : others_text) = error.text();
    // A missing handshake leaves the endpoint in play, so its Tessline step can still follow. With
    // any other WireGuard error on endpoint 0, the later steps for endpoint 0 are skipped while
    // those for endpoint 1 still run.
    if (wireguard_step && !error.is<vpn::Error::NoHandshake>()) dead[endpoint] = true;
    last_error = std::move(error);
  }

  // Capturing `host` by reference holds because this coroutine awaits the call before it goes on.
  auto blocking = host_call<void>(blocking_, [&host] { return host.block(); });
  auto blocked = co_await std::move(blocking);
  // Released only after the block call has finished, whether or not it succeeded.
  leftover.reset();
  // A failure to block takes the place of the step errors. Otherwise the last step's error is
  // returned, or NoEndpoint when there was no step and no error.
  if (!blocked) co_return unexpected(failure_of(std::move(blocked.error())));
  co_return unexpected(vpn::Failure{last_error.value_or(vpn::Error::NoEndpoint{}),
                                    std::move(wireguard_text), std::move(others_text)});
}

asio::awaitable<vpn::Result<void>> TunConnector::release_issued(base::SecureString token,
                                                                vpn::Issued issued) {
  vpn::PeerToRelease peer = issued.offer.peer(issued.request.location);
  std::optional<asio::awaitable<vpn::ApiResult<void>>> call;
  // A lease takes precedence over the API version; the public key identifies the peer only when
  // there is no lease.
  if (peer.lease_id) {
    call.emplace(api_->disconnect_lease_v2(std::move(token), *peer.lease_id, peer.location));
  } else if (peer.api == vpn::Api::V2) {
    call.emplace(api_->disconnect_v2(std::move(token), peer.public_key, peer.location));
  } else {
    call.emplace(api_->disconnect(std::move(token), peer.public_key, peer.location));
  }
  auto released = co_await std::move(*call);
  if (!released)
    co_return unexpected(vpn::Error(vpn::Error::Middleware{std::move(released.error())}));
  // Reached only after the service has confirmed the release, so a lease whose release failed
  // stays remembered.
  if (issued.offer.lease_id) leases_->forget(*issued.offer.lease_id);
  co_return vpn::Result<void>{};
}

asio::awaitable<void> TunConnector::release_quietly(base::SecureString token, vpn::Issued issued) {
  auto releasing = release_issued(std::move(token), std::move(issued));
  auto released = co_await std::move(releasing);
  if (!released) {
    base::log::warn(kConnectorLogTarget, "releasing the peer failed: {}", released.error().text());
  }
}

}  // namespace qv::vpn_core
