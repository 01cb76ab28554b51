#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "qv/json/codec.hpp"

namespace qv::api {

// How to reach the Tessline stealth transport of an endpoint.
struct StealthTransport {
  std::string address;  // where to connect
  std::string host;     // the host name to present
  std::string path;     // request path of the upgrade
  std::string ticket;   // the ticket to present
  friend bool operator==(const StealthTransport&, const StealthTransport&) = default;

  // Shows address and host only.
  std::string debug_text() const;
};

// One way of reaching an endpoint, named in JSON by "kind".
struct Transport {
  // "wireguard": the endpoint's own WireGuard fields.
  struct WireGuard {
    friend bool operator==(const WireGuard&, const WireGuard&) = default;
  };
  // "stealth-ws".
  using Stealth = StealthTransport;
  // "openvpn".
  struct OpenVpn {
    std::string address;
    std::vector<std::uint16_t> udp_ports;
    std::vector<std::uint16_t> tcp_ports;
    std::string ca;            // CA certificate
    std::string cert;          // the client certificate issued for the request's CSR
    std::string tls_crypt_v2;  // the tls-crypt-v2 client key
    std::string server_name;   // the name the server's certificate must carry
    friend bool operator==(const OpenVpn&, const OpenVpn&) = default;
  };
  // "ikev2".
  struct Ikev2 {
    std::string address;
    std::string server_id;
    std::string username;
    std::string password;
    friend bool operator==(const Ikev2&, const Ikev2&) = default;
  };
  // Any other kind; the rest of its object is ignored.
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };

  std::variant<WireGuard, Stealth, OpenVpn, Ikev2, Unknown> value;
  friend bool operator==(const Transport&, const Transport&) = default;

  // WireGuard and Unknown by name, OpenVpn with address and server_name, Ikev2 with
  // address and server_id, Stealth through StealthTransport: no secret is shown.
  std::string debug_text() const;
};

}  // namespace qv::api

// Reads a transport from its object; the variant's fields are required, other keys ignored.
template <>
struct qv::json::Codec<qv::api::Transport> {
  static Result<qv::api::Transport> read(const Value& v);
};
