#pragma once

#include <string_view>

#include "qv/json/codec.hpp"

namespace qv::api {

// The VPN protocol of a version-2 connect call and answer.
enum class Protocol { WireGuard, OpenVpn, Ikev2 };

// "wireguard", "openvpn", "ikev2".
std::string_view protocol_name(Protocol protocol);

}  // namespace qv::api

// Written as a bare string; read from the same strings or from an object holding that one
// key with a null value.
template <>
struct qv::json::Codec<qv::api::Protocol> {
  static Result<qv::api::Protocol> read(const Value& v);
  static Json write(qv::api::Protocol p) { return std::string(qv::api::protocol_name(p)); }
};
