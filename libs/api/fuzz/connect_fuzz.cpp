// Reads a connect answer, version 1 and version 2, from arbitrary bytes. A version-1 answer
// that reads is written back and must read equal; a version-2 answer must keep the rules of
// its protocol; no debug text may show a key, a ticket or a password.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "qv/api/connect_response.hpp"
#include "qv/json/codec.hpp"

namespace {

using qv::api::ConnectResponse;
using qv::api::ConnectResponseV2;
using qv::api::ConnectResponseWire;
using qv::api::Endpoint;
using qv::api::Transport;
using qv::json::Json;

constexpr std::string_view kMarker = "Qv5ecretMarker";

Json endpoint_json(const Endpoint& e) {
  Json out = {{"endpoint_id", e.endpoint_id},         {"server", e.server},
              {"server_endpoint", e.server_endpoint}, {"server_public_key", e.server_public_key},
              {"internal_ip", e.internal_ip},         {"dns", e.dns},
              {"allowed_ips", e.allowed_ips},         {"mtu", e.mtu}};
  if (e.internal_ipv6) out["internal_ipv6"] = *e.internal_ipv6;
  if (e.preshared_key) out["preshared_key"] = *e.preshared_key;
  return out;
}

Json response_json(const ConnectResponse& r) {
  Json endpoints = Json::array();
  for (const auto& e : r.endpoints) endpoints.push_back(endpoint_json(e));
  Json out = {{"private_key", r.private_key},
              {"public_key", r.public_key},
              {"endpoints", std::move(endpoints)}};
  if (r.connect_attempt_id) out["connect_attempt_id"] = *r.connect_attempt_id;
  return out;
}

void set_secrets(Endpoint& e, std::string_view secret) {
  e.server_public_key = secret;
  if (e.preshared_key) e.preshared_key = secret;
}

void set_secrets(Transport& t, std::string_view secret) {
  if (auto* stealth = std::get_if<Transport::Stealth>(&t.value)) stealth->ticket = secret;
  if (auto* openvpn = std::get_if<Transport::OpenVpn>(&t.value)) {
    openvpn->cert = secret;
    openvpn->tls_crypt_v2 = secret;
  }
  if (auto* ikev2 = std::get_if<Transport::Ikev2>(&t.value)) ikev2->password = secret;
}

void set_secrets(ConnectResponse& r, std::string_view secret) {
  r.private_key = secret;
  for (auto& e : r.endpoints) set_secrets(e, secret);
}

void set_secrets(ConnectResponseV2& r, std::string_view secret) {
  for (auto& e : r.endpoints) {
    set_secrets(e.endpoint, secret);
    for (auto& t : e.transports) set_secrets(t, secret);
  }
}

// The debug text shows the marker only when a secret holds it (the other fields may hold
// the marker as well: then it shows either way).
template <class Record>
void check_debug_text_hides_secrets(Record record) {
  set_secrets(record, "");
  const bool shown_anyway = record.debug_text().find(kMarker) != std::string::npos;
  set_secrets(record, kMarker);
  if (!shown_anyway && record.debug_text().find(kMarker) != std::string::npos) std::abort();
}

void check_v1(const qv::json::Value& value) {
  auto read = qv::json::read<ConnectResponse>(value);
  if (!read) return;
  auto again = qv::json::from_text<ConnectResponse>(qv::json::compact(response_json(*read)));
  if (!again || !(*again == *read)) std::abort();
  check_debug_text_hides_secrets(*read);
}

void check_v2(const qv::json::Value& value) {
  auto read = qv::json::read<ConnectResponseV2>(value);
  auto wire = qv::json::read<ConnectResponseWire>(value);
  // The validated answer is the wire answer converted, or fails where the conversion does.
  if (read.has_value() != wire.has_value()) {
    if (read || !wire) std::abort();
    if (ConnectResponseV2::from_wire(std::move(*wire))) std::abort();
    return;
  }
  if (!read) return;
  auto converted = ConnectResponseV2::from_wire(std::move(*wire));
  if (!converted || !(*converted == *read)) std::abort();

  if (read->protocol != qv::api::Protocol::WireGuard) {
    if (!read->lease_id || read->lease_id->empty() || !read->public_key.empty()) std::abort();
  }
  check_debug_text_hides_secrets(*read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = qv::json::parse(text);
  if (!value) return 0;
  check_v1(*value);
  check_v2(*value);
  return 0;
}
