/*
 * Renders endpoints as debug text and reads them from JSON. The EndpointV2 reader takes the
 * transports first, because their kinds decide which of the Endpoint fields may be missing. It
 * then gives the same object, filled up where needed, to the Endpoint reader, so both versions
 * share one set of field rules.
 */
#include "qv/api/endpoint.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "text/debug_text.hpp"
#include "text/json_value_text.hpp"

namespace qv::api {

// server_public_key and preshared_key are left out on purpose of the listing; a new secret field
// must stay out as well.
std::string Endpoint::debug_text() const {
  return DebugText("Endpoint")
      .text("endpoint_id", endpoint_id)
      .text("server", server)
      .text("server_endpoint", server_endpoint)
      .text("internal_ip", internal_ip)
      .optional_text("internal_ipv6", internal_ipv6)
      .text("dns", dns)
      .text("allowed_ips", allowed_ips)
      .raw("mtu", fmt::format("{}", mtu))
      .finish_non_exhaustive();
}

// Each part is rendered by its own debug_text, so what those hold back stays hidden here too.
std::string EndpointV2::debug_text() const {
  return DebugText("EndpointV2")
      .raw("endpoint", endpoint.debug_text())
      .raw("transports", debug_list(transports, [](const Transport& t) { return t.debug_text(); }))
      .finish();
}

namespace {

// One OpenVpn or Ikev2 entry is enough, even beside WireGuard: {WireGuard, Ikev2} gives true,
// {WireGuard, Stealth} false. An empty list gives false, so the WireGuard fields stay required.
bool needs_no_wireguard_data(const std::vector<Transport>& transports) {
  return std::any_of(transports.begin(), transports.end(), [](const Transport& t) {
    return std::holds_alternative<Transport::OpenVpn>(t.value) ||
           std::holds_alternative<Transport::Ikev2>(t.value);
  });
}

// Adds each of `keys` that the object lacks, with the empty text.
json::Value with_empty_texts(const json::Value& object,
                             std::initializer_list<std::string_view> keys) {
  // A copy is extended; the caller's object stays as it is.
  json::Object members = object.as_object();
  for (auto key : keys) {
    // Only the key's presence matters. A key given with null or a wrong type is kept, and the
    // reader judges it.
    bool present = std::any_of(members.begin(), members.end(),
                               [&](const json::Member& m) { return m.first == key; });
    if (!present) members.emplace_back(std::string(key), json::Value::string(""));
  }
  // The original position is kept so that errors still refer to the place in the input.
  return json::Value::object(std::move(members), object.position());
}

}  // namespace
}  // namespace qv::api

namespace qv::json {

Result<api::Endpoint> Codec<api::Endpoint>::read(const Value& v) {
  auto reader = RecordReader::open(v, "struct Endpoint");
  if (!reader) return unexpected(std::move(reader.error()));
  api::Endpoint e;
  reader->required("endpoint_id", e.endpoint_id)
      .required("server", e.server)
      .required("server_endpoint", e.server_endpoint)
      .required("server_public_key", e.server_public_key)
      .required("internal_ip", e.internal_ip)
      .optional("internal_ipv6", e.internal_ipv6)
      .required("dns", e.dns)
      .optional("preshared_key", e.preshared_key)
      .required("allowed_ips", e.allowed_ips)
      .required("mtu", e.mtu);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return e;
}

Result<api::EndpointV2> Codec<api::EndpointV2>::read(const Value& raw) {
  // Duplicate keys are settled once, before both lookups, so the transports and the endpoint
  // fields are read from the same view. transports_value points into `whole`, which has to outlive
  // it.
  const Value whole = api::last_key_wins(raw);
  const Value* transports_value = nullptr;
  if (whole.kind() == Value::Kind::Object) {
    for (const auto& [key, member] : whole.as_object()) {
      if (key == "transports") transports_value = &member;
    }
  }
  // A value that is not an object ends here as well, with the same error.
  if (!transports_value) return unexpected(Error("missing transports", whole.position()));

  auto transports = Codec<std::vector<api::Transport>>::read(*transports_value);
  if (!transports) return unexpected(std::move(transports.error()));

  // Only the two named keys may be missing, and they then read as empty text. The others, such as
  // dns and mtu, stay required for each kind of transport.
  auto endpoint = api::needs_no_wireguard_data(*transports)
                      ? Codec<api::Endpoint>::read(
                            api::with_empty_texts(whole, {"server_public_key", "allowed_ips"}))
                      : Codec<api::Endpoint>::read(whole);
  if (!endpoint) return unexpected(std::move(endpoint.error()));
  return api::EndpointV2{std::move(*endpoint), std::move(*transports)};
}

}  // namespace qv::json
