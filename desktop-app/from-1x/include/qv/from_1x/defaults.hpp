#pragma once

// Everything the 1.x generation left in its defaults domain and keychain item, read in one
// pass. Nothing here fails: a missing value takes its default, an unusable one its default
// and a note that names the key.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/from_1x/leftovers.hpp"
#include "qv/from_1x/property_list.hpp"
#include "qv/json/value.hpp"

namespace qv::from_1x {

struct LegacySources {
  PlistDictionary defaults;
  // Values of the 1.x keychain item by account name.
  std::map<std::string, std::string> keychain;
};

// One app the 1.x split tunnelling left out of the tunnel.
struct LegacyApp {
  std::string signing_identifier;
  std::optional<std::string> designated_requirement;
  std::optional<std::string> match_path;
  std::optional<std::string> display_name;
  friend bool operator==(const LegacyApp&, const LegacyApp&) = default;
};

enum class LegacySplitMode { Domains, Apps };

// One past connection of the 1.x statistics; times in milliseconds since 1970.
struct LegacySession {
  std::string id;
  std::string server_id;
  std::string server_name;
  std::string country;
  std::optional<std::string> location;
  std::int64_t started_at = 0;
  std::int64_t ended_at = 0;
  std::int64_t downloaded = 0;
  std::int64_t uploaded = 0;
  friend bool operator==(const LegacySession&, const LegacySession&) = default;
};

struct LegacyMessages {
  std::vector<std::string> dismissed;
  std::vector<std::string> shown;
  std::vector<std::string> notified;
  std::vector<std::string> reported;
  std::optional<std::string> install_id;
  std::map<std::string, std::int64_t> snoozed;
  std::map<std::string, std::int64_t> seen_at;
  friend bool operator==(const LegacyMessages&, const LegacyMessages&) = default;
};

struct LegacyDefaults {
  std::vector<std::string> split_domains;
  std::vector<LegacyApp> split_apps;
  bool split_enabled = false;
  LegacySplitMode split_mode = LegacySplitMode::Apps;
  std::optional<std::string> auto_connect_location;
  bool auto_connect = false;
  bool auto_connect_wifi = true;
  bool auto_connect_ethernet = true;
  std::optional<std::string> last_location;
  // "en", "fr", "de" or "ja".
  std::optional<std::string> language;
  bool kill_switch = false;
  bool ad_blocking = false;
  bool anti_malware = false;
  bool family_safe = false;
  bool dark_mode = false;
  // Latest end first.
  std::vector<LegacySession> sessions;
  std::int64_t total_download = 0;
  std::int64_t total_upload = 0;
  LegacyMessages messages;
  std::vector<Leftover> leftovers;
  std::vector<std::string> notes;
  std::optional<std::string> access_token;
  std::optional<json::Value> profile;
  // Whether the 1.x app left anything.
  bool found = false;
};

LegacyDefaults read_defaults(const LegacySources& sources);

// `product` without spaces, then "/2.0.4 (macOS)".
std::string user_agent(std::string_view product);

}  // namespace qv::from_1x
