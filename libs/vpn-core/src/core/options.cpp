/*
 * Decodes the JSON texts the host passes in: the start options and the network path. parse_options
 * and parse_path read an object through a RecordReader and return its error text when a field is
 * wrong. Settings may arrive as a record or as a string of JSON; the string form is kept as it is
 * and decoded only by SettingsOption::settings(). network_kind then reduces a parsed path to the
 * kind the owner works with.
 */
#include "qv/vpn_core/options.hpp"

#include <utility>

#include "qv/json/codec.hpp"

namespace qv::vpn_core {
namespace {

std::optional<json::Error> read_settings_option(const json::Value& value,
                                                std::optional<SettingsOption>& out) {
  if (value.kind() == json::Value::Kind::String) {
    // The string is not checked here, so malformed settings inside it do not fail parse_options
    // and a connect beside them survives.
    out = SettingsOption{value.as_string()};
    return std::nullopt;
  }
  auto settings = json::read<ipc::Settings>(value);
  if (!settings) {
    return json::Error("data did not match any variant of untagged enum SettingsOption",
                       value.position());
  }
  out = SettingsOption{std::move(*settings)};
  return std::nullopt;
}

std::optional<json::Error> read_connect_option(const json::Value& value,
                                               std::optional<ConnectOption>& out) {
  ConnectOption connect;
  auto reader = json::RecordReader::open(value, "struct ConnectOption");
  if (!reader) return std::move(reader.error());
  reader->optional("token", connect.token).required("location", connect.location);
  auto read = reader->finish();
  if (!read) return std::move(read.error());
  // Written only after finish() succeeds, so a failed read leaves the output untouched.
  out = std::move(connect);
  return std::nullopt;
}

}  // namespace

Result<ipc::Settings, std::string> SettingsOption::settings() const {
  if (const auto* record = std::get_if<ipc::Settings>(&value)) return *record;
  auto read = json::from_text<ipc::Settings>(std::get<std::string>(value));
  if (!read) return unexpected(read.error().text());
  return std::move(*read);
}

Result<Options, std::string> parse_options(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return unexpected(value.error().text());
  Options options;
  auto reader = json::RecordReader::open(*value, "struct Options");
  if (!reader) return unexpected(reader.error().text());
  reader
      ->custom("settings", false,
               [&](const json::Value& v) -> std::optional<json::Error> {
                 // An explicit null counts the same as a missing field, here and for connect.
                 if (v.is_null()) return std::nullopt;
                 return read_settings_option(v, options.settings);
               })
      .custom("connect", false, [&](const json::Value& v) -> std::optional<json::Error> {
        if (v.is_null()) return std::nullopt;
        return read_connect_option(v, options.connect);
      });
  auto read = reader->finish();
  if (!read) return unexpected(read.error().text());
  return options;
}

Result<Path, std::string> parse_path(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return unexpected(value.error().text());
  Path path;
  auto reader = json::RecordReader::open(*value, "struct Path");
  if (!reader) return unexpected(reader.error().text());
  reader->required("satisfied", path.satisfied)
      .defaulted("interface", path.interface)
      .optional("secure", path.secure);
  auto read = reader->finish();
  if (!read) return unexpected(read.error().text());
  return path;
}

// The order of the tests matters: an unsatisfied path is None whatever its interface. Wi-Fi counts
// as open only when secure is explicitly false, so wifi with no secure value gives SecuredWifi.
network::Kind network_kind(const Path& path) {
  if (!path.satisfied) return network::Kind::None;
  if (path.interface != "wifi") return network::Kind::Other;
  if (path.secure == false) return network::Kind::OpenWifi;
  return network::Kind::SecuredWifi;
}

}  // namespace qv::vpn_core
