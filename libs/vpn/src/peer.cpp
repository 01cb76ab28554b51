/*
 * Asks the service for a peer that suits one phase and returns it as an Offer, while a cancel
 * token races the request. OpenVPN and IKEv2 phases go to lease_offer, which needs API version 2
 * and repeats the call through retrying; all other phases go to wireguard_offer, which tries
 * version 2 and may fall back to version 1. Whoever receives an offer has to release its peer,
 * even when the run was cancelled meanwhile.
 */
#include "qv/vpn/peer.hpp"

#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "qv/base/log.hpp"
#include "qv/tunnel/key.hpp"
#include "qv/vpn/enrollment.hpp"
#include "qv/vpn/request_retry.hpp"

namespace qv::vpn {
namespace {

constexpr std::string_view kPeerLog = "qv_vpn::peer";

// A protocol that is offered as a lease of version 2 only.
struct LeaseProtocol {
  api::Protocol protocol;
  std::string_view name;  // as error texts name it
};

// Stealth and automatic kinds give nothing here, so they are served with a WireGuard peer like the
// WireGuard kinds.
std::optional<LeaseProtocol> lease_protocol(PolicyKind kind) {
  switch (kind) {
    case PolicyKind::OpenVpnUdp:
    case PolicyKind::OpenVpnTcp:
    case PolicyKind::OpenVpnTcp443:
    case PolicyKind::ChosenOpenVpn:
      return LeaseProtocol{api::Protocol::OpenVpn, "OpenVPN"};
    case PolicyKind::Ikev2:
      return LeaseProtocol{api::Protocol::Ikev2, "IKEv2"};
    default:
      return std::nullopt;
  }
}

// Whether the request was abandoned: asio cancelled the coroutine that runs it.
asio::awaitable<bool> abandoned() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Does not carry over the answer's lease id; lease_offer sets it afterwards.
Offer v2_offer(base::SecureString private_key, api::ConnectResponseV2 response) {
  Offer offer;
  offer.private_key = std::move(private_key);
  offer.public_key = std::move(response.public_key);
  offer.endpoints = std::move(response.endpoints);
  offer.connect_attempt_id = std::move(response.connect_attempt_id);
  offer.api = Api::V2;
  return offer;
}

asio::awaitable<Result<Offer>> wireguard_offer(OfferServices services, base::SecureString token,
                                               api::ConnectRequest request) {
  if (services.v2_enabled) {
    // In version 2 the key pair is made here and only the public half is sent. In version 1 the
    // private key comes with the answer.
    auto pair = tunnel::Key::generate_pair();
    if (!pair) co_return unexpected(Error::Tunnel{std::move(pair.error())});
    std::string public_key(pair->public_key.to_base64().view());
    // The request and the token are not moved, because the version-1 call below may still need
    // them.
    auto answer = co_await services.api.connect_v2(request, token, std::move(public_key));
    if (answer) {
      base::log::info(kPeerLog, "peer offered through API v2");
      // A lease in a WireGuard answer is dropped: WireGuard peers are released by key.
      co_return v2_offer(pair->private_key.to_base64(), std::move(*answer));
    }
    // A call that failed because the request was abandoned is no reason to fall back.
    const bool gone = co_await abandoned();
    // Without this check a cancelled call, which is reported as a failed request, would look like
    // a network error and start a version-1 request.
    if (gone) co_return unexpected(Error::Cancelled{});
    const auto reason = fallback_reason(answer.error());
    // Only errors that fallback_reason names lead to version 1: a 503 falls back, while a 401 ends
    // the request here.
    if (!reason) co_return unexpected(Error::Middleware{std::move(answer.error())});
    base::log::warn(kPeerLog, "API v2 unavailable: {}; falling back to API v1", *reason);
  }
  auto answer = co_await services.api.connect(request, token);
  if (!answer) co_return unexpected(Error::Middleware{std::move(answer.error())});
  base::log::info(kPeerLog, "peer offered through API v1");
  co_return Offer::from(std::move(*answer));
}

asio::awaitable<Result<Offer>> lease_offer(OfferServices services, base::SecureString token,
                                           api::ConnectRequest request, LeaseProtocol lease) {
  if (!services.v2_enabled) co_return unexpected(Error::RequiresV2{std::string(lease.name)});
  base::SecureString client_key;
  std::optional<std::string> certificate_request;
  // IKEv2 skips this, so its request has no certificate request and its offer an empty private
  // key.
  if (lease.protocol == api::Protocol::OpenVpn) {
    auto enrollment = openvpn_enrollment();
    if (!enrollment) co_return unexpected(Error::Setup{std::move(enrollment.error().text)});
    client_key = std::move(enrollment->key);
    certificate_request = std::move(enrollment->certificate_request);
  }
  // Leases still remembered go along with the request as the ones it replaces. They are read once,
  // so each retry sends the same list.
  const std::vector<std::string> held = services.leases.held(lease.protocol);

  // Captures by reference, which holds because the call runs only while this coroutine, and so its
  // locals, is alive.
  const auto call = [&] {
    return services.api.connect_protocol_v2(request, token, lease.protocol, certificate_request,
                                            held);
  };
  auto retried = co_await retrying<api::ConnectResponseV2>(services.clock, call);
  // Two layers of result: an empty outer one means the retrying was cancelled, while the inner one
  // is the service's answer or its error.
  if (!retried) co_return unexpected(Error::Cancelled{});
  auto& answer = *retried;
  if (!answer) {
    // A missing version-2 route or location is reported as the protocol needing version 2, since
    // there is no version-1 call to fall back to.
    if (requires_v2(answer.error())) {
      co_return unexpected(Error::RequiresV2{std::string(lease.name)});
    }
    co_return unexpected(Error::Middleware{std::move(answer.error())});
  }

  // Remembered even when the request was abandoned meanwhile: the caller releases it.
  auto lease_id = answer->lease_id;
  // Takes the place of the ids held before for this protocol, so it must wait for a successful
  // answer: after a failure the old leases stay remembered.
  if (lease_id) services.leases.remember(lease.protocol, *lease_id);
  Offer offer = v2_offer(std::move(client_key), std::move(*answer));
  // Offer::peer passes this id on, so that the peer can be released by its lease.
  offer.lease_id = std::move(lease_id);
  co_return offer;
}

asio::awaitable<Result<Offer>> offer(OfferServices services, base::SecureString token,
                                     api::ConnectRequest request, TransportPolicy phase) {
  // A placeholder that both branches overwrite.
  Result<Offer> result = unexpected(Error::NoEndpoint{});
  if (const auto lease = lease_protocol(phase.kind)) {
    result = co_await lease_offer(services, std::move(token), std::move(request), *lease);
  } else {
    result = co_await wireguard_offer(services, std::move(token), std::move(request));
  }
  co_return result;
}

}  // namespace

asio::awaitable<Result<Offer>> offer_for_policy(OfferServices services, base::SecureString token,
                                                api::ConnectRequest request, TransportPolicy phase,
                                                base::CancelToken cancel) {
  // A token that is already cancelled sends no request, so no peer is issued.
  if (cancel.is_cancelled()) co_return unexpected(Error::Cancelled{});
  // The request and the cancellation race; an offer made while the cancellation arrived is
  // still given, since its peer is issued and only the caller can release it.
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(strand, offer(services, std::move(token), std::move(request), phase),
                     asio::experimental::deferred),
      asio::co_spawn(strand, cancel.cancelled(), asio::experimental::deferred));
  // The first to finish makes the group cancel the other, yet the group completes only when both
  // have ended. `made` is therefore the request's final outcome, even when the cancellation came
  // first.
  auto [order, error, made, ignored] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)ignored;
  // order[0] is the index of the operation that finished first: 0 is the request, 1 the
  // cancellation.
  const bool cancelled = order[0] != 0;
  // Set when the request's coroutine threw. After a cancellation that is an expected way to end
  // and becomes Cancelled; otherwise the exception goes on to the caller.
  if (error) {
    if (cancelled) co_return unexpected(Error::Cancelled{});
    std::rethrow_exception(error);
  }
  // If the cancellation came first, a failed request reports Cancelled rather than its own error,
  // but a finished offer is still handed over.
  if (cancelled && !made) co_return unexpected(Error::Cancelled{});
  co_return std::move(made);
}

}  // namespace qv::vpn
