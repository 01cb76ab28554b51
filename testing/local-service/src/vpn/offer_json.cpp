/*
 * Builds the JSON endpoints of an offer from a server's configuration, the shared context and the
 * values granted to one client. Both versions start from the same head and tunnel fields; version
 * 2 adds a "transports" list that says how the tunnel can be reached. The JSON type keeps
 * insertion order, so the order of the assignments is the order of the keys in the answer. Nothing
 * is created here: keys, passwords and tickets must already be in the grant.
 */
#include "offer_json.hpp"

namespace qv::local_service {
namespace {

using Json = nlohmann::ordered_json;

std::string socket_address(const std::string& address, std::uint16_t port) {
  const bool ipv6 = address.find(':') != std::string::npos;
  return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// An absent text is written as null, so the key is still there for the client to read.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// The keys every endpoint carries, in the order the service writes them.
Json endpoint_head(const OfferServer& server) {
  Json endpoint;
  endpoint["endpoint_id"] = server.name;
  endpoint["server"] = server.name;
  endpoint["server_endpoint"] = socket_address(server.address, server.wireguard_port);
  return endpoint;
}

void add_tunnel_fields(Json& endpoint, const OfferServer& server, const ClientGrant& grant) {
  endpoint["internal_ip"] = grant.internal_ip;
  endpoint["internal_ipv6"] = grant.internal_ipv6;
  endpoint["dns"] = server.dns;
}

Json wireguard_endpoint(const OfferServer& server, const OfferContext& context,
                        const ClientGrant& grant) {
  Json endpoint = endpoint_head(server);
  // A server's own key wins over the service's shared one, which is used when the server names
  // none.
  endpoint["server_public_key"] =
      server.wireguard_public_key.empty() ? context.server_public_key : server.wireguard_public_key;
  add_tunnel_fields(endpoint, server, grant);
  endpoint["preshared_key"] = optional_text(server.preshared_key);
  endpoint["allowed_ips"] = server.allowed_ips;
  endpoint["mtu"] = server.mtu;
  return endpoint;
}

// Copies the ticket from the grant as it stands, so the caller has to have issued it for this
// server beforehand.
Json stealth_transport(const StealthOffer& stealth, const ClientGrant& grant) {
  return Json{{"kind", "stealth-ws"},
              {"address", stealth.address},
              {"host", stealth.host},
              {"path", stealth.path},
              {"ticket", grant.stealth_ticket}};
}

// Settings left empty in the OpenVPN offer fall back: the address and name to the server's own,
// and the tls-crypt-v2 key to the one in the grant. A key set in the offer replaces the granted
// one.
Json openvpn_transport(const OfferServer& server, const OpenVpnOffer& openvpn,
                       const OfferContext& context, const ClientGrant& grant) {
  return Json{{"kind", "openvpn"},
              {"address", openvpn.address.empty() ? server.address : openvpn.address},
              {"udp_ports", openvpn.udp_ports},
              {"tcp_ports", openvpn.tcp_ports},
              {"ca", context.ca_pem},
              {"cert", grant.openvpn_certificate},
              {"tls_crypt_v2",
               openvpn.tls_crypt_v2.empty() ? grant.openvpn_client_key : openvpn.tls_crypt_v2},
              {"server_name", openvpn.server_name.empty() ? server.name : openvpn.server_name}};
}

Json ikev2_transport(const OfferServer& server, const Ikev2Offer& ikev2, const ClientGrant& grant) {
  return Json{{"kind", "ikev2"},
              {"address", server.address},
              {"server_id", ikev2.server_id.empty() ? server.name : ikev2.server_id},
              {"username", grant.ikev2_username},
              {"password", grant.ikev2_password}};
}

}  // namespace

// WireGuard needs no optional section and so holds for any server; an unknown name gives false.
bool serves_protocol(const OfferServer& server, const std::string& protocol) {
  if (protocol == "openvpn") return server.openvpn.has_value();
  if (protocol == "ikev2") return server.ikev2.has_value();
  return protocol == "wireguard";
}

Json v1_endpoint(const OfferServer& server, const OfferContext& context, const ClientGrant& grant) {
  return wireguard_endpoint(server, context, grant);
}

// Call this only when serves_protocol() is true for the same server and protocol. The optional
// sections are dereferenced without a check, and any name other than "wireguard" and "openvpn"
// takes the IKEv2 branch.
Json v2_endpoint(const OfferServer& server, const std::string& protocol,
                 const OfferContext& context, const ClientGrant& grant) {
  if (protocol == "wireguard") {
    Json endpoint = wireguard_endpoint(server, context, grant);
    // Plain WireGuard comes first and the stealth transport, if the server has one, second. A
    // server without it still gets a list, with one element.
    Json transports = Json::array({Json{{"kind", "wireguard"}}});
    if (server.stealth) transports.push_back(stealth_transport(*server.stealth, grant));
    endpoint["transports"] = std::move(transports);
    return endpoint;
  }
  // This path skips wireguard_endpoint() so that the server key, preshared key and allowed IPs
  // stay out of the answer. The head still carries "server_endpoint" with the WireGuard port.
  Json endpoint = endpoint_head(server);
  add_tunnel_fields(endpoint, server, grant);
  endpoint["mtu"] = server.mtu;
  endpoint["transports"] = Json::array(
      {protocol == "openvpn" ? openvpn_transport(server, *server.openvpn, context, grant)
                             : ikev2_transport(server, *server.ikev2, grant)});
  return endpoint;
}

}  // namespace qv::local_service
