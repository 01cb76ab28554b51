/*
 * Converts the link's saved record to and from JSON and moves it between memory and disk. The
 * codecs nest: the record holds an optional IKEv2 lease, which holds its endpoint. Loading goes
 * from file to text to decode_link_file, and a failure at any point gives a default record, so
 * callers need no error path. Writing encodes the whole record and replaces the file, and reports
 * failure as text.
 */
#include "qv/desktop_link/link_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "qv/base/replace_file.hpp"
#include "qv/json/codec.hpp"

namespace qv::json {

using desktop_link::Ikev2Endpoint;
using desktop_link::Ikev2Held;
using desktop_link::LinkFile;

// The endpoint's password is left out in both directions: it never reaches the file, and a decoded
// endpoint has it empty. A new field has to be added to read and write alike.
template <>
struct Codec<Ikev2Endpoint> {
  static Result<Ikev2Endpoint> read(const Value& value) {
    auto reader = RecordReader::open(value, "struct Ikev2Endpoint");
    if (!reader) return unexpected(std::move(reader.error()));
    Ikev2Endpoint endpoint;
    reader->required("server", endpoint.server)
        .required("address", endpoint.address)
        .required("server_id", endpoint.server_id)
        .required("username", endpoint.username)
        .required("internal_ip", endpoint.internal_ip)
        .required("dns", endpoint.dns);
    // The required and optional calls gather their errors in the reader, so the record may be half
    // filled until finish succeeds.
    if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
    return endpoint;
  }
  static Json write(const Ikev2Endpoint& endpoint) {
    Json out = Json::object();
    out["server"] = endpoint.server;
    out["address"] = endpoint.address;
    out["server_id"] = endpoint.server_id;
    out["username"] = endpoint.username;
    out["internal_ip"] = endpoint.internal_ip;
    out["dns"] = endpoint.dns;
    return out;
  }
};

// All three fields are required, so a lease without its location or endpoint makes the whole link
// record fail.
template <>
struct Codec<Ikev2Held> {
  static Result<Ikev2Held> read(const Value& value) {
    auto reader = RecordReader::open(value, "struct Ikev2Held");
    if (!reader) return unexpected(std::move(reader.error()));
    Ikev2Held held;
    reader->required("lease_id", held.lease_id)
        .required("location", held.location)
        .required("endpoint", held.endpoint);
    if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
    return held;
  }
  static Json write(const Ikev2Held& held) {
    Json out = Json::object();
    out["lease_id"] = held.lease_id;
    out["location"] = held.location;
    out["endpoint"] = Codec<Ikev2Endpoint>::write(held.endpoint);
    return out;
  }
};

// An optional field may be absent or null. The defaulted extension_token may be absent but not
// null, so {} decodes while {"extension_token":null} fails.
template <>
struct Codec<LinkFile> {
  static Result<LinkFile> read(const Value& value) {
    auto reader = RecordReader::open(value, "struct LinkFile");
    if (!reader) return unexpected(std::move(reader.error()));
    LinkFile file;
    reader->optional("settings", file.settings)
        .optional("location", file.location)
        .optional("statistics", file.statistics)
        .optional("transports", file.transports)
        .defaulted("extension_token", file.extension_token)
        .optional("ikev2", file.ikev2);
    if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
    return file;
  }
  // An empty optional is written as null, not dropped, so the text has the same six keys whatever
  // is set.
  template <class T>
  static Json or_null(const std::optional<T>& value) {
    return value ? Codec<T>::write(*value) : Json();
  }
  static Json write(const LinkFile& file) {
    Json out = Json::object();
    out["settings"] = or_null(file.settings);
    out["location"] = or_null(file.location);
    out["statistics"] = or_null(file.statistics);
    out["transports"] = or_null(file.transports);
    out["extension_token"] = file.extension_token;
    out["ikev2"] = or_null(file.ikev2);
    return out;
  }
};

}  // namespace qv::json

namespace qv::desktop_link {

std::string encode_link_file(const LinkFile& file) {
  return json::to_compact(file);
}

Result<LinkFile, std::string> decode_link_file(std::string_view text) {
  auto file = json::from_text<LinkFile>(text);
  if (!file) return unexpected(file.error().text());
  return std::move(*file);
}

// A missing, unreadable or invalid file gives the default record without a log line. Nothing of a
// partly valid file is kept.
LinkFile load_link_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  auto file = decode_link_file(text.str());
  return file ? std::move(*file) : LinkFile{};
}

Result<void, std::string> write_link_file(const std::filesystem::path& path, const LinkFile& file) {
  std::string text;
  text.reserve(128);
  text = encode_link_file(file);
  // The record can hold an extension token flag and lease data, so the file is open to its owner
  // alone.
  auto written = base::replace_file(path, text, {.mode = 0600, .sync = false});
  if (!written) {
    // The text names the path that failed and the system's reason for it.
    return unexpected(
        fmt::format("{}: {}", written.error().path.native(), ::strerror(written.error().error)));
  }
  return {};
}

// Each entry pairs a mode with the name shown for it; the Stealth mode's name differs from the
// mode's own.
std::vector<ipc::TransportOption> fallback_transports() {
  using ipc::TransportMode;
  return {{TransportMode::Automatic, "Automatic"},
          {TransportMode::WireGuard, "WireGuard"},
          {TransportMode::Stealth, "Tessline"},
          {TransportMode::OpenVpn, "OpenVPN"}};
}

// Leaves out the username, the DNS address and the password, so the text can go into a log without
// them.
std::string describe_endpoint(const Ikev2Endpoint& endpoint) {
  return fmt::format("Ikev2Endpoint {{ server: {}, address: {}, server_id: {}, internal_ip: {} }}",
                     endpoint.server, endpoint.address, endpoint.server_id, endpoint.internal_ip);
}

}  // namespace qv::desktop_link
