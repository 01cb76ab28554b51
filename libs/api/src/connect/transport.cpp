/*
 * Reads a transport from a JSON object whose "kind" member names the variant, and renders
 * transports as debug text. The codec finds that member first, then read_variant picks the record
 * to read from the same object. A kind it does not know gives Unknown and no error, so an
 * unfamiliar transport does not fail the answer that holds it.
 */
#include "qv/api/transport.hpp"

#include <string_view>

#include "text/debug_text.hpp"

namespace qv::api {
namespace {

// Shared frame of the variant readers: declare binds the fields of record to the reader, and
// finish reports whether reading them succeeded, so the record must not be used before that check.
template <class Record, class Declare>
json::Result<Record> read_record(const json::Value& v, std::string_view name, Declare declare) {
  auto reader = json::RecordReader::open(v, name);
  if (!reader) return unexpected(std::move(reader.error()));
  Record record;
  declare(*reader, record);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return record;
}

json::Result<Transport> read_variant(const json::Value& v, std::string_view kind) {
  // No further members are read for this kind, so extra ones are ignored.
  if (kind == "wireguard") return Transport{Transport::WireGuard{}};
  if (kind == "stealth-ws") {
    auto stealth =
        read_record<StealthTransport>(v, "struct StealthTransport", [](auto& r, auto& s) {
          r.required("address", s.address)
              .required("host", s.host)
              .required("path", s.path)
              .required("ticket", s.ticket);
        });
    if (!stealth) return unexpected(std::move(stealth.error()));
    return Transport{std::move(*stealth)};
  }
  if (kind == "openvpn") {
    auto openvpn = read_record<Transport::OpenVpn>(v, "struct OpenVpn", [](auto& r, auto& o) {
      r.required("address", o.address)
          .required("udp_ports", o.udp_ports)
          .required("tcp_ports", o.tcp_ports)
          .required("ca", o.ca)
          .required("cert", o.cert)
          .required("tls_crypt_v2", o.tls_crypt_v2)
          .required("server_name", o.server_name);
    });
    if (!openvpn) return unexpected(std::move(openvpn.error()));
    return Transport{std::move(*openvpn)};
  }
  if (kind == "ikev2") {
    auto ikev2 = read_record<Transport::Ikev2>(v, "struct Ikev2", [](auto& r, auto& i) {
      r.required("address", i.address)
          .required("server_id", i.server_id)
          .required("username", i.username)
          .required("password", i.password);
    });
    if (!ikev2) return unexpected(std::move(ikev2.error()));
    return Transport{std::move(*ikev2)};
  }
  // The other members are not looked at, so a malformed object of an unknown kind passes too.
  return Transport{Transport::Unknown{}};
}

}  // namespace

// The path and the ticket are not printed; a new field that holds a secret should stay out as
// well.
std::string StealthTransport::debug_text() const {
  return DebugText("StealthTransport")
      .text("address", address)
      .text("host", host)
      .finish_non_exhaustive();
}

std::string Transport::debug_text() const {
  struct Text {
    std::string operator()(const WireGuard&) const { return "WireGuard"; }
    std::string operator()(const Stealth& s) const { return "Stealth(" + s.debug_text() + ")"; }
    // The certificates and tls_crypt_v2 do not appear in the text, nor do the user name and
    // password of Ikev2 below.
    std::string operator()(const OpenVpn& o) const {
      return DebugText("OpenVpn")
          .text("address", o.address)
          .text("server_name", o.server_name)
          .finish_non_exhaustive();
    }
    std::string operator()(const Ikev2& i) const {
      return DebugText("Ikev2")
          .text("address", i.address)
          .text("server_id", i.server_id)
          .finish_non_exhaustive();
    }
    std::string operator()(const Unknown&) const { return "Unknown"; }
  };
  return std::visit(Text{}, value);
}

}  // namespace qv::api

qv::json::Result<qv::api::Transport> qv::json::Codec<qv::api::Transport>::read(const Value& v) {
  if (v.kind() != Value::Kind::Object)
    return unexpected(invalid_type(v, "internally tagged enum Transport"));
  const Value* kind = nullptr;
  // The scan goes on after the first match, so that a second "kind" is refused with its own
  // position.
  for (const auto& [key, member] : v.as_object()) {
    if (key != "kind") continue;
    if (kind) return unexpected(duplicate_field("kind", member.position()));
    kind = &member;
  }
  if (!kind) return unexpected(missing_field("kind", v.position()));
  if (kind->kind() != Value::Kind::String) {
    return unexpected(invalid_type(*kind, "variant identifier"));
  }
  return qv::api::read_variant(v, kind->as_string());
}
