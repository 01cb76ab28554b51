/*
 * Turns a version-1 connect answer into the Offer form that version-2 answers share, and gives
 * what is needed to release an offer's peer and to log it. Version 1 names bare endpoints, so each
 * is wrapped as an endpoint with WireGuard as its single transport.
 */
#include "qv/vpn/offer.hpp"

#include <fmt/format.h>

#include <utility>

namespace qv::vpn {

std::string_view api_name(Api api) {
  return api == Api::V1 ? "V1" : "V2";
}

Offer Offer::from(api::ConnectResponse response) {
  Offer offer;
  offer.private_key = base::SecureString(response.private_key);
  // The key must be copied before this, since the plain buffer is cleared here.
  base::wipe(response.private_key.data(), response.private_key.size());
  offer.public_key = std::move(response.public_key);
  offer.endpoints.reserve(response.endpoints.size());
  for (auto& endpoint : response.endpoints) {
    offer.endpoints.push_back({std::move(endpoint), {api::Transport{api::Transport::WireGuard{}}}});
  }
  offer.connect_attempt_id = std::move(response.connect_attempt_id);
  offer.api = Api::V1;
  return offer;
}

PeerToRelease Offer::peer(std::string location) const {
  return {public_key, std::move(location), lease_id, api};
}

std::string Offer::debug_text() const {
  std::string endpoint_texts;
  for (const auto& endpoint : endpoints) {
    if (!endpoint_texts.empty()) endpoint_texts += ", ";
    endpoint_texts += endpoint.debug_text();
  }
  // Keys and the lease id are left out of the text; the ".." stands for them.
  return fmt::format("Offer {{ endpoints: [{}], api: {}, .. }}", endpoint_texts, api_name(api));
}

}  // namespace qv::vpn
