/*
 * Reads connect answers from JSON and renders them as debug text. The second version is read in
 * two steps: the codec fills a loose wire record in which only the endpoints are required, then
 * from_wire applies the rules that depend on the protocol and reports a broken one as a JSON
 * error.
 */
#include "qv/api/connect_response.hpp"

#include <fmt/format.h>

#include "text/debug_text.hpp"

namespace qv::api {

// private_key is a field of this type but is not written here; keep it out of text that may be
// logged.
std::string ConnectResponse::debug_text() const {
  return DebugText("ConnectResponse")
      .text("public_key", public_key)
      .raw("endpoints", debug_list(endpoints, [](const Endpoint& e) { return e.debug_text(); }))
      .optional_text("connect_attempt_id", connect_attempt_id)
      .finish_non_exhaustive();
}

std::string ConnectResponseV2::debug_text() const {
  return DebugText("ConnectResponseV2")
      .text("public_key", public_key)
      .raw("endpoints", debug_list(endpoints, [](const EndpointV2& e) { return e.debug_text(); }))
      .optional_text("lease_id", lease_id)
      .optional_text("connect_attempt_id", connect_attempt_id)
      .raw("protocol", protocol_name(protocol))
      .finish();
}

json::Result<ConnectResponseV2> ConnectResponseV2::from_wire(ConnectResponseWire wire) {
  // An answer that names no protocol is taken as WireGuard.
  const Protocol protocol = wire.protocol.value_or(Protocol::WireGuard);
  ConnectResponseV2 out;
  out.endpoints = std::move(wire.endpoints);
  out.connect_attempt_id = std::move(wire.connect_attempt_id);
  out.protocol = protocol;
  // For these two an absent and an empty lease_id are both refused, and a public_key in the answer
  // is not carried over.
  if (protocol == Protocol::OpenVpn || protocol == Protocol::Ikev2) {
    if (!wire.lease_id || wire.lease_id->empty()) {
      return unexpected(json::Error("missing protocol lease_id"));
    }
    out.lease_id = std::move(wire.lease_id);
    return out;
  }
  // WireGuard needs the key but not the lease: lease_id passes through even when it is absent or
  // empty.
  if (!wire.public_key) return unexpected(json::Error("missing WireGuard public_key"));
  out.public_key = std::move(*wire.public_key);
  out.lease_id = std::move(wire.lease_id);
  return out;
}

}  // namespace qv::api

namespace qv::json {

Result<api::ConnectResponse> Codec<api::ConnectResponse>::read(const Value& v) {
  auto reader = RecordReader::open(v, "struct ConnectResponse");
  if (!reader) return unexpected(std::move(reader.error()));
  api::ConnectResponse r;
  reader->required("private_key", r.private_key)
      .required("public_key", r.public_key)
      .required("endpoints", r.endpoints)
      .optional("connect_attempt_id", r.connect_attempt_id);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return r;
}

Result<api::ConnectResponseWire> Codec<api::ConnectResponseWire>::read(const Value& v) {
  auto reader = RecordReader::open(v, "struct ConnectResponseWire");
  if (!reader) return unexpected(std::move(reader.error()));
  api::ConnectResponseWire r;
  // public_key and lease_id are optional here because which one is needed depends on the protocol,
  // and from_wire decides that.
  reader->optional("public_key", r.public_key)
      .optional("protocol", r.protocol)
      .optional("lease_id", r.lease_id)
      .required("endpoints", r.endpoints)
      .optional("connect_attempt_id", r.connect_attempt_id);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return r;
}

Result<api::ConnectResponseV2> Codec<api::ConnectResponseV2>::read(const Value& v) {
  auto wire = Codec<api::ConnectResponseWire>::read(v);
  if (!wire) return unexpected(std::move(wire.error()));
  return api::ConnectResponseV2::from_wire(std::move(*wire));
}

}  // namespace qv::json
