#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qv/api/connect_response.hpp"
#include "qv/api/endpoint.hpp"
#include "qv/api/transport.hpp"
#include "qv/base/secure_buffer.hpp"
#include "qv/vpn/error.hpp"
#include "qv/vpn/policy.hpp"

namespace qv::vpn {

// The version of the connect call that produced an offer.
enum class Api { V1, V2 };

// "V1" or "V2".
std::string_view api_name(Api api);

// What the connector needs to hand a peer back. With a lease it is released by lease,
// otherwise by public key through the call of `api`.
struct PeerToRelease {
  std::string public_key;
  std::string location;
  std::optional<std::string> lease_id;
  Api api = Api::V2;
  friend bool operator==(const PeerToRelease&, const PeerToRelease&) = default;
};

// One connection step of a phase. Steps borrow from the offer that made them: the offer
// outlives its steps.
struct OfferStep {
  struct WireGuard {
    std::size_t endpoint = 0;  // position in Offer::endpoints
    std::chrono::milliseconds budget{};
    friend bool operator==(const WireGuard&, const WireGuard&) = default;
  };
  struct Stealth {
    std::size_t endpoint = 0;
    const api::StealthTransport* transport = nullptr;  // the endpoint's first one
    std::uint8_t reason = 0;  // ipc::StealthReason: 0 Chosen, 1 WireGuardBlocked, 2 Remembered
    friend bool operator==(const Stealth&, const Stealth&) = default;
  };
  struct Engine {
    std::size_t endpoint = 0;
    std::chrono::milliseconds budget{};
    const api::Transport* transport = nullptr;  // an OpenVpn or Ikev2 transport
    std::optional<std::uint16_t> port;          // none for IKEv2
    bool tcp = false;                           // false for a UDP port and for IKEv2
    friend bool operator==(const Engine&, const Engine&) = default;
  };

  std::variant<WireGuard, Stealth, Engine> value;
  friend bool operator==(const OfferStep&, const OfferStep&) = default;
};

// A peer offer: the servers to try and the client's key or credentials for them. Owned by
// the connection attempt that asked for it; nothing in it changes after it is made.
struct Offer {
  // WireGuard: the client's private key in standard Base64. OpenVPN: the enrollment's
  // PKCS#8 PEM key. IKEv2: empty. Wiped when freed; never shown in a text.
  base::SecureString private_key;
  std::string public_key;  // names the peer when it is released
  std::vector<api::EndpointV2> endpoints;
  std::optional<std::string> connect_attempt_id;
  std::optional<std::string> lease_id;  // OpenVPN and IKEv2 only
  Api api = Api::V2;

  // A version-1 offer: every endpoint reachable by WireGuard only, no lease. The answer's
  // private key text is wiped once copied.
  static Offer from(api::ConnectResponse response);

  // The steps of `phase`, visiting at most `limit` endpoints (none: all) rotated by
  // `start`; the connector passes 4 for the WireGuard and Tessline kinds. Fails with
  // `NoEndpoint` when no endpoint can be visited or when an OpenVPN or IKEv2 phase finds no
  // matching transport, and with `NoStealth` when any other phase gives no step.
  Result<std::vector<OfferStep>> steps(TransportPolicy phase, std::size_t start,
                                       std::optional<std::size_t> limit) const;

  PeerToRelease peer(std::string location) const;

  // Only a version-1 offer may be tried again for a later attempt.
  bool can_reuse() const { return api == Api::V1; }

  // Names the endpoints and the API, never a key: "Offer { endpoints: [..], api: V2, .. }".
  std::string debug_text() const;
};

}  // namespace qv::vpn
