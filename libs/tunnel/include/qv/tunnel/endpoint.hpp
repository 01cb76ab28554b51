#pragma once

#include <fmt/format.h>

#include <asio/ip/address_v4.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qv/base/result.hpp"
#include "qv/tunnel/address.hpp"
#include "qv/tunnel/config.hpp"

// Turning a service endpoint into a TunnelConfig, and the checks the connector makes on it.
namespace qv::tunnel {

// A field of the service's answer that does not read: the field's name and the offending
// text as the service sent it ("<redacted>" for keys). Shown as
// "the middleware returned an invalid {field}: {text}".
struct InvalidField {
  std::string field;
  std::string text;

  std::string message() const;

  friend bool operator==(const InvalidField&, const InvalidField&) = default;
};

// The endpoint fields that a WireGuard configuration is made of, borrowed from the answer
// record for the duration of the call. Each holds the service's text unchanged.
struct EndpointFields {
  std::string_view server_endpoint;               // "server_endpoint": "203.0.113.5:51820"
  std::string_view server_public_key;             // "server_public_key": Base64
  std::string_view internal_ip;                   // "internal_ip": the client's IPv4 address
  std::string_view dns;                           // "dns": addresses separated by ","
  std::optional<std::string_view> preshared_key;  // "preshared_key": Base64, or null
  std::string_view allowed_ips;                   // "allowed_ips": prefixes separated by ","
  std::uint32_t mtu = 0;                          // "mtu"
};

// The tunnel configuration of an endpoint and the client's private key (Base64), or the
// first field that does not read. Fields are checked in this order: internal_ip, dns,
// allowed_ips, server_endpoint, private_key, server_public_key, preshared_key. The MTU is
// capped at kMaxMtu and the keepalive is kPersistentKeepalive.
qv::Result<TunnelConfig, InvalidField> tunnel_config(std::string_view private_key,
                                                     const EndpointFields& endpoint);

// The two IPv4 addresses that the health probe uses: from the tunnel address to the DNS.
struct ProbeAddresses {
  asio::ip::address_v4 source;
  asio::ip::address_v4 destination;

  friend bool operator==(const ProbeAddresses&, const ProbeAddresses&) = default;
};

// The first IPv4 address of `addresses` and of `dns`, or InvalidField "internal_ip / dns"
// when either list has none.
qv::Result<ProbeAddresses, InvalidField> probe_addresses(const TunnelConfig& config);

// Points the tunnel at the local Tessline socket: accepts only 127.x.x.x with a port other
// than 0; otherwise InvalidField "Tessline loopback endpoint" and `config` stays unchanged.
qv::Result<void, InvalidField> use_loopback_endpoint(TunnelConfig& config,
                                                     const SocketAddress& local);

}  // namespace qv::tunnel

template <>
struct fmt::formatter<qv::tunnel::InvalidField> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qv::tunnel::InvalidField& error, FormatContext& context) const {
    return fmt::formatter<std::string_view>::format(error.message(), context);
  }
};
