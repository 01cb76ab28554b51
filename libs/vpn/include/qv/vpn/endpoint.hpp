#pragma once

#include <asio/ip/address_v4.hpp>
#include <string_view>

#include "qv/api/endpoint.hpp"
#include "qv/tunnel/address.hpp"
#include "qv/tunnel/config.hpp"
#include "qv/vpn/error.hpp"

// Turning a service endpoint into a WireGuard configuration, and the checks the connector
// makes on it.
namespace qv::vpn {

// The tunnel configuration of `endpoint` with the client's private key (standard Base64),
// or `InvalidField` naming the first field that does not read, in this order: internal_ip,
// dns, allowed_ips, server_endpoint, mtu, private_key, server_public_key, preshared_key.
// Address fields are quoted as the service sent them; keys only ever as "<redacted>". The MTU
// is capped at tunnel::kMaxMtu; "internal_ipv6" is not used. Values that cannot be right are
// refused like texts that do not read: a DNS server on loopback; a server endpoint with port 0
// or on a loopback, unspecified, multicast or broadcast address; an MTU outside 576..65535.
Result<tunnel::TunnelConfig> tunnel_config(std::string_view private_key,
                                           const api::Endpoint& endpoint);

// The addresses a tunnel is checked with: from the tunnel's address to its DNS server.
struct ProbeAddresses {
  asio::ip::address_v4 source;
  asio::ip::address_v4 destination;
  friend bool operator==(const ProbeAddresses&, const ProbeAddresses&) = default;
};

// The first IPv4 address of `addresses` and of `dns`, or `InvalidField` "internal_ip / dns"
// when either list has none.
Result<ProbeAddresses> probe_addresses(const tunnel::TunnelConfig& config);

// Points the tunnel at the local Tessline socket: only 127.x.x.x with a port other than 0;
// otherwise `InvalidField` "Tessline loopback endpoint" and `config` stays as it was.
Result<void> use_loopback_endpoint(tunnel::TunnelConfig& config,
                                   const tunnel::SocketAddress& local);

}  // namespace qv::vpn
