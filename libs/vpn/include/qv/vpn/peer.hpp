#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "qv/api/connect_request.hpp"
#include "qv/api/error.hpp"
#include "qv/base/cancel.hpp"
#include "qv/base/clock.hpp"
#include "qv/base/secure_buffer.hpp"
#include "qv/vpn/error.hpp"
#include "qv/vpn/lease.hpp"
#include "qv/vpn/offer.hpp"
#include "qv/vpn/peer_api.hpp"
#include "qv/vpn/policy.hpp"

// Asking the service for a peer offer before a connection phase.
namespace qv::vpn {

// What the connector lends to each offer request; all of it outlives the request.
struct OfferServices {
  PeerApi& api;
  LeaseMemory& leases;
  base::Clock& clock;  // the pauses between protocol offer calls
  // Whether version 2 of the connect call may be used (always in this system).
  bool v2_enabled = true;
};

// A peer offer for `phase` (only its kind is read), or the `Error` that ends the request.
//
// WireGuard-like phases generate a key pair and ask version 2, falling back to version 1
// for the errors that have a `fallback_reason`. OpenVPN phases (with a fresh enrollment)
// and IKEv2 need version 2: the call is made again after 409 and 5xx answers
// (kOfferRetryPauses), a lease in the answer is remembered in `services.leases` and the
// leases held before are named as replaced.
//
// Runs until the offer is made or `cancel` is cancelled, whichever comes first; a
// cancellation ends the request in flight and gives `Cancelled`, with nothing remembered.
// An offer that was made all the same (its answer came as the cancellation did) is given:
// the caller, finding `cancel` cancelled, releases it. Runs on the caller's executor (the
// connection attempt's task).
asio::awaitable<Result<Offer>> offer_for_policy(OfferServices services, base::SecureString token,
                                                api::ConnectRequest request, TransportPolicy phase,
                                                base::CancelToken cancel);

// Whether a failed protocol call means the location or the route needs version 2: `Http`
// 404, or 400 with the message exactly "Invalid location".
bool requires_v2(const api::ApiError& error);

// Why a version-2 WireGuard offer falls back to version 1, or nothing when it does not.
std::optional<std::string_view> fallback_reason(const api::ApiError& error);

}  // namespace qv::vpn
