#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qv/api/endpoint.hpp"
#include "qv/api/protocol.hpp"
#include "qv/json/codec.hpp"

namespace qv::api {

// The answer of the version-1 connect call.
struct ConnectResponse {
  std::string private_key;  // WireGuard private key issued for this client
  std::string public_key;   // identifies the peer in the version-1 release
  std::vector<Endpoint> endpoints;
  std::optional<std::string> connect_attempt_id;
  friend bool operator==(const ConnectResponse&, const ConnectResponse&) = default;

  // Leaves out private_key.
  std::string debug_text() const;
};

// The version-2 answer as it is read, before validation.
struct ConnectResponseWire {
  std::optional<std::string> public_key;
  std::optional<Protocol> protocol;
  std::optional<std::string> lease_id;
  std::vector<EndpointV2> endpoints;
  std::optional<std::string> connect_attempt_id;
};

// The validated version-2 answer. Reading one reads a ConnectResponseWire and converts it
// with `from_wire`; a refused conversion fails the reading with its text.
struct ConnectResponseV2 {
  std::string public_key;  // empty for OpenVPN and IKEv2
  std::vector<EndpointV2> endpoints;
  std::optional<std::string> lease_id;
  std::optional<std::string> connect_attempt_id;
  Protocol protocol = Protocol::WireGuard;
  friend bool operator==(const ConnectResponseV2&, const ConnectResponseV2&) = default;

  // OpenVPN and IKEv2 need a non-empty lease ("missing protocol lease_id") and drop any
  // public key; otherwise the answer is WireGuard and needs a public key, which may be
  // empty ("missing WireGuard public_key").
  static json::Result<ConnectResponseV2> from_wire(ConnectResponseWire wire);

  std::string debug_text() const;
};

}  // namespace qv::api

template <>
struct qv::json::Codec<qv::api::ConnectResponse> {
  static Result<qv::api::ConnectResponse> read(const Value& v);
};

template <>
struct qv::json::Codec<qv::api::ConnectResponseWire> {
  static Result<qv::api::ConnectResponseWire> read(const Value& v);
};

template <>
struct qv::json::Codec<qv::api::ConnectResponseV2> {
  static Result<qv::api::ConnectResponseV2> read(const Value& v);
};
