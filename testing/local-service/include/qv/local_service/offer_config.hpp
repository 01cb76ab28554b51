#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::local_service {

// The Tessline transport of an endpoint ("stealth-ws"); every text is handed out as is. Each
// connect's ticket is signed with the service's ticket key, for a random value.
struct StealthOffer {
  std::string address;  // where the client connects, e.g. "127.0.0.1:443"
  std::string host;     // the host name the client presents
  std::string path = "/";
  std::string ticket_node{};  // the node the tickets admit to; empty: the server's name
  // How long after the connect a ticket expires; zero or less: at once.
  std::chrono::seconds ticket_lifetime{3600};
};

// The OpenVPN transport of an endpoint. "ca" is the service's test CA and "cert" the
// certificate the service issues for the request's "csr".
struct OpenVpnOffer {
  std::string address;  // empty: the server's address
  std::vector<std::uint16_t> udp_ports{1194};
  std::vector<std::uint16_t> tcp_ports{443, 1194};
  std::string server_name;   // the name the server's certificate carries; empty: the server's name
  std::string tls_crypt_v2;  // the tls-crypt-v2 client key text, handed out as is
};

// The IKEv2 transport of an endpoint; user name and password are made per lease.
struct Ikev2Offer {
  std::string server_id;  // empty: the server's name
};

// One server of a location: one endpoint in every offer for that location.
struct OfferServer {
  std::string name = "local-1";       // "server" and "endpoint_id"
  std::string address = "127.0.0.1";  // address of "server_endpoint" and of every transport
  std::uint16_t wireguard_port = 51820;
  std::string wireguard_public_key;  // standard Base64; empty: the service's own key
  std::optional<std::string> preshared_key;
  std::string dns = "10.64.0.1";
  std::string allowed_ips = "0.0.0.0/0,::/0";
  std::uint32_t mtu = 1420;
  std::optional<StealthOffer> stealth;
  std::optional<OpenVpnOffer> openvpn = OpenVpnOffer{};
  std::optional<Ikev2Offer> ikev2 = Ikev2Offer{};
};

// A location the service serves. A location the service does not know, and one without v2
// servers for a v2 call, is answered with 400 {"detail": "Invalid location"}.
struct OfferLocation {
  std::string id = "local";
  bool v2 = true;
  std::vector<OfferServer> servers{OfferServer{}};
};

// A peer or lease the service has issued and not yet released.
struct IssuedPeer {
  std::string protocol;    // "wireguard", "openvpn" or "ikev2"
  std::string public_key;  // WireGuard peers: the client's public key
  std::string lease_id;    // OpenVPN and IKEv2 leases
  std::string location;
  std::string internal_ip;
  std::string internal_ipv6;
};

}  // namespace qv::local_service
