#pragma once

// The persisted part of the link state, "vpn-link.json": what the app last learned from the
// core and a few facts of its own. Written compact with its six keys in order; read strictly
// (a key twice, a wrong type or trailing text makes the whole file invalid, and an invalid
// file counts as none).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/ipc/connection_state.hpp"
#include "qv/ipc/settings.hpp"
#include "qv/ipc/statistics.hpp"

namespace qv::desktop_link {

inline constexpr std::string_view kLinkFileName = "vpn-link.json";

// An IKEv2 server and its credentials. The password is never written; read back it is empty.
struct Ikev2Endpoint {
  std::string server;
  std::string address;
  std::string server_id;
  std::string username;
  std::string internal_ip;
  std::string dns;
  std::string password;
  friend bool operator==(const Ikev2Endpoint&, const Ikev2Endpoint&) = default;
};

// The IKEv2 lease the app holds.
struct Ikev2Held {
  std::string lease_id;
  std::string location;
  Ikev2Endpoint endpoint;
  friend bool operator==(const Ikev2Held&, const Ikev2Held&) = default;
};

struct LinkFile {
  std::optional<ipc::Settings> settings;
  std::optional<std::string> location;
  std::optional<ipc::Statistics> statistics;
  std::optional<std::vector<ipc::TransportOption>> transports;
  bool extension_token = false;
  std::optional<Ikev2Held> ikev2;
  friend bool operator==(const LinkFile&, const LinkFile&) = default;
};

// The compact text: {"settings":…,"location":…,"statistics":…,"transports":…,
// "extension_token":…,"ikev2":…}, no line break after it.
std::string encode_link_file(const LinkFile& file);
// The record, or why the text is invalid.
Result<LinkFile, std::string> decode_link_file(std::string_view text);
// The file's record; the default when it is missing, unreadable or invalid. Never fails.
LinkFile load_link_file(const std::filesystem::path& path);
// Writes `file` beside `path` as "vpn-link.tmp" (0600) and renames it onto `path`.
Result<void, std::string> write_link_file(const std::filesystem::path& path, const LinkFile& file);

// The transport options shown when neither the core nor the file gives any: Automatic,
// WireGuard, Tessline, OpenVPN.
std::vector<ipc::TransportOption> fallback_transports();

// Shows the server, address, server id and internal address only.
std::string describe_endpoint(const Ikev2Endpoint& endpoint);

}  // namespace qv::desktop_link
