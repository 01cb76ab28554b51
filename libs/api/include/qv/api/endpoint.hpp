#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qv/api/transport.hpp"
#include "qv/json/codec.hpp"

namespace qv::api {

// One server of a connect answer. The texts are read as they are; their syntax (keys,
// addresses, prefixes) is checked where they are used.
struct Endpoint {
  std::string endpoint_id;
  std::string server;
  std::string server_endpoint;    // WireGuard endpoint, address and port
  std::string server_public_key;  // WireGuard public key of the server
  std::string internal_ip;        // the client's IPv4 address inside the tunnel
  std::optional<std::string> internal_ipv6;
  std::string dns;
  std::optional<std::string> preshared_key;
  std::string allowed_ips;
  std::uint32_t mtu = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;

  // Leaves out server_public_key and preshared_key.
  std::string debug_text() const;
};

// A version-2 endpoint: the endpoint and the ways of reaching it.
struct EndpointV2 {
  Endpoint endpoint;
  std::vector<Transport> transports;
  friend bool operator==(const EndpointV2&, const EndpointV2&) = default;

  std::string debug_text() const;
};

}  // namespace qv::api

// Strict: a key given twice fails the record.
template <>
struct qv::json::Codec<qv::api::Endpoint> {
  static Result<qv::api::Endpoint> read(const Value& v);
};

// The endpoint is read whole as a JSON value first, so inside it (its own keys and those
// of its transports) a key given twice keeps its last value. Without "transports" it fails
// with "missing transports". When an OpenVPN or IKEv2 transport is present, a missing
// "server_public_key" or "allowed_ips" reads as the empty text; otherwise both are required.
template <>
struct qv::json::Codec<qv::api::EndpointV2> {
  static Result<qv::api::EndpointV2> read(const Value& v);
};
