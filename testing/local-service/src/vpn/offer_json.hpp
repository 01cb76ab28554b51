#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "qv/local_service/offer_config.hpp"

namespace qv::local_service {

// What one issued peer or lease carries on every endpoint of its offer.
struct ClientGrant {
  std::string internal_ip;
  std::string internal_ipv6;
  std::string openvpn_certificate;  // OpenVPN leases: the certificate issued for the "csr"
  std::string openvpn_client_key;   // OpenVPN leases: a tls-crypt-v2 key made for the connect
  std::string ikev2_username;       // IKEv2 leases
  std::string ikev2_password;
  std::string stealth_ticket;  // WireGuard endpoints of a Tessline server: its signed ticket
};

// The texts an offer needs beyond the server and the grant.
struct OfferContext {
  std::string server_public_key;  // the service's own key, for servers that name none
  std::string ca_pem;             // OpenVPN "ca"
};

// True when the server offers the protocol ("wireguard", "openvpn" or "ikev2").
bool serves_protocol(const OfferServer& server, const std::string& protocol);

// An endpoint of a version-1 answer.
nlohmann::ordered_json v1_endpoint(const OfferServer& server, const OfferContext& context,
                                   const ClientGrant& grant);

// An endpoint of a version-2 answer for the protocol; WireGuard endpoints carry the WireGuard
// transport and the server's Tessline transport, OpenVPN and IKEv2 endpoints only their own
// transport and no WireGuard keys.
nlohmann::ordered_json v2_endpoint(const OfferServer& server, const std::string& protocol,
                                   const OfferContext& context, const ClientGrant& grant);

}  // namespace qv::local_service
