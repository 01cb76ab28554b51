/*
 * Turns protocol names in JSON into Protocol values and back into text. The reader takes a bare
 * string or a map with one key and a null value, so "openvpn" and {"openvpn": null} give the same
 * result.
 */
#include "qv/api/protocol.hpp"

#include <array>

namespace qv::api {
namespace {

// The order must match both kProtocols and the numeric values of Protocol, since by_name and
// protocol_name index by position.
constexpr std::array<std::string_view, 3> kNames{"wireguard", "openvpn", "ikev2"};
constexpr std::array<Protocol, 3> kProtocols{Protocol::WireGuard, Protocol::OpenVpn,
                                             Protocol::Ikev2};

json::Result<Protocol> by_name(const json::Value& name) {
  auto index = json::read_name(name, "enum Protocol", kNames);
  if (!index) return unexpected(std::move(index.error()));
  return kProtocols[*index];
}

}  // namespace

std::string_view protocol_name(Protocol protocol) {
  return kNames[static_cast<std::size_t>(protocol)];
}

}  // namespace qv::api

qv::json::Result<qv::api::Protocol> qv::json::Codec<qv::api::Protocol>::read(const Value& v) {
  if (v.kind() == Value::Kind::String) return qv::api::by_name(v);
  if (v.kind() != Value::Kind::Object) return unexpected(invalid_type(v, "enum Protocol"));
  const auto& members = v.as_object();
  if (members.size() != 1) return unexpected(invalid_value(v, "map with a single key"));
  const auto& [key, content] = members.front();
  auto protocol = qv::api::by_name(Value::string(key, v.position()));
  if (!protocol) return protocol;
  if (!content.is_null()) return unexpected(invalid_type(content, "unit variant"));
  return protocol;
}
