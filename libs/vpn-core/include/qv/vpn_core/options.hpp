#pragma once

// The JSON texts that the host hands to the core: the start options of the tunnel and the
// network path. Both are read strictly: a key given twice fails the text, keys the core does
// not know are skipped.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qv/base/result.hpp"
#include "qv/base/secure_buffer.hpp"
#include "qv/ipc/settings.hpp"
#include "qv/vpn_core/job.hpp"

namespace qv::vpn_core {

// The settings carried in the start options: the JSON text of a settings record, or the
// record itself.
struct SettingsOption {
  std::variant<std::string, ipc::Settings> value;

  // The record; a text that does not read gives the reader's message.
  Result<ipc::Settings, std::string> settings() const;
};

// The user's connect carried in the start options.
struct ConnectOption {
  std::optional<base::SecureString> token;  // never logged
  std::string location;
};

// The start options: keys other than "settings" and "connect" are ignored.
struct Options {
  std::optional<SettingsOption> settings;
  std::optional<ConnectOption> connect;
};

// Reads the start options; a failure anywhere (a bad "settings", a "connect" without
// "location") fails the whole text with the reader's message.
Result<Options, std::string> parse_options(std::string_view text);

// The network path as the host writes it: {"satisfied":…,"interface":…,"secure":null}.
struct Path {
  bool satisfied = false;
  std::string interface;  // "" when absent
  std::optional<bool> secure;
};

Result<Path, std::string> parse_path(std::string_view text);

// `None` when not satisfied; on exactly "wifi" `OpenWifi` when "secure" is false, else
// `SecuredWifi`; `Other` for every other interface.
network::Kind network_kind(const Path& path);

}  // namespace qv::vpn_core
