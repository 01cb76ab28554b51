#pragma once

// The plain records that every part of the browser proxy passes around, with their one JSON
// form: keys equal the field names; required fields are always written and must be present
// and not null; absent optionals are left out on writing and a missing or null optional reads
// as absent; unknown keys are ignored; integers refuse fractions and exponents; enumerations
// travel as their raw texts.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv/json/codec.hpp"

namespace qv::browser_core {

// An instant: milliseconds since 1970-01-01 00:00 UTC, fractions allowed.
using Millis = double;

enum class ConnectionStatus { disconnected, connecting, connected, blocked, paused, unprotected };

std::string_view to_text(ConnectionStatus status);
// Exact, case-sensitive: "Connected" is no status.
std::optional<ConnectionStatus> connection_status_from_text(std::string_view text);

enum class AppRoute { signin, setup, account };

std::string_view to_text(AppRoute route);
std::optional<AppRoute> app_route_from_text(std::string_view text);
// Every route in declaration order.
std::span<const AppRoute> all_app_routes();

// The relay endpoint of one DNS filter mode of an exit.
struct ModeEndpoint {
  std::string host;
  std::int64_t port = 0;
  friend bool operator==(const ModeEndpoint&, const ModeEndpoint&) = default;
};

// The lease contract of an exit.
struct LeasePolicy {
  std::int64_t version = 0;
  std::int64_t authorizationSeconds = 0;
  std::int64_t renewAfterSeconds = 0;
  friend bool operator==(const LeasePolicy&, const LeasePolicy&) = default;
};

// One exit of the catalog, identified by `id`.
struct Server {
  std::string id;
  std::string country;
  std::string city;
  std::string code;
  std::string host;
  std::int64_t port = 0;
  bool available = false;
  std::optional<bool> lab;
  std::string probeUrl;
  std::optional<std::string> egressIP;
  std::optional<double> latency;
  // Keyed by the decimal text of the mode number; other keys are carried but never match.
  std::optional<std::map<std::string, ModeEndpoint>> modes;
  std::optional<LeasePolicy> lease;
  friend bool operator==(const Server&, const Server&) = default;
};

// An exit credential; it lives in memory only.
struct Credential {
  std::string username;
  std::string password;
  Millis expiresAt = 0;
  std::string host;
  std::int64_t port = 0;
  std::int64_t mode = 0;
  std::string node;
  std::optional<std::int64_t> leaseVersion;
  std::optional<std::string> session;
  std::optional<std::string> sessionNonce;
  std::optional<std::int64_t> identityEpoch;
  std::optional<Millis> issuedAt;
  std::optional<std::int64_t> authorizationSeconds;
  std::optional<Millis> renewAt;
  friend bool operator==(const Credential&, const Credential&) = default;
};

// The user's choices. `defaults()` has every optional present.
struct Preferences {
  bool ads = true;
  bool malware = true;
  bool family = false;
  bool webRTC = true;
  bool autoReconnect = false;
  std::vector<std::string> exclusions;
  std::vector<std::string> favorites;
  std::optional<bool> killSwitch;
  std::optional<bool> vpnOverride;

  // The default preferences, built once and shared.
  static const Preferences& defaults();
  // The DNS filter mode number of the three filter switches (1 to 8).
  std::int64_t mode() const;
  // Absent counts as on.
  bool isKillSwitchOn() const { return killSwitch.value_or(true); }

  friend bool operator==(const Preferences&, const Preferences&) = default;
};

// The account summary.
struct Account {
  std::optional<std::string> name;
  std::string email;
  std::string plan;
  std::optional<bool> lab;
  friend bool operator==(const Account&, const Account&) = default;
};

// The state answered to the browser extension.
struct PublicState {
  ConnectionStatus status = ConnectionStatus::disconnected;
  std::optional<std::string> error;
  std::vector<Server> servers;
  std::optional<std::string> selected;
  std::optional<Millis> connectedAt;
  std::optional<double> connectMs;
  std::optional<double> latencyMs;
  std::optional<std::string> ip;
  Preferences preferences = Preferences::defaults();
  std::optional<Account> account;
  bool desired = false;
  std::optional<std::int64_t> mode;
  std::optional<AppRoute> appRequired;
  friend bool operator==(const PublicState&, const PublicState&) = default;
};

// Reads one record from JSON text; the failure names what and where.
template <class T>
json::Result<T> decode(std::string_view text) {
  return json::from_text<T>(text);
}

// The compact JSON text of a record.
template <class T>
std::string encode(const T& record) {
  return json::to_compact(record);
}

}  // namespace qv::browser_core

namespace qv::json {

// Writes `value` under `key` when present; an absent optional is left out.
template <class T>
void put_optional(Json& out, std::string_view key, const std::optional<T>& value) {
  if (value) out[std::string(key)] = Codec<T>::write(*value);
}

// A JSON object read as a map; a repeated key fails.
template <class T>
struct Codec<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const Value& v) {
    if (v.kind() != Value::Kind::Object) return unexpected(invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (const auto& [key, item] : v.as_object()) {
      auto r = Codec<T>::read(item);
      if (!r) return unexpected(std::move(r.error()));
      if (!out.emplace(key, std::move(*r)).second) {
        return unexpected(duplicate_field(key, v.position()));
      }
    }
    return out;
  }
  static Json write(const std::map<std::string, T>& items) {
    Json out = Json::object();
    for (const auto& [key, item] : items) out[key] = Codec<T>::write(item);
    return out;
  }
};

#define QV_BROWSER_CORE_CODEC(T)               \
  template <>                                  \
  struct Codec<T> {                            \
    static Result<T> read(const Value& value); \
    static Json write(const T& record);        \
  };

QV_BROWSER_CORE_CODEC(browser_core::ConnectionStatus)
QV_BROWSER_CORE_CODEC(browser_core::AppRoute)
QV_BROWSER_CORE_CODEC(browser_core::ModeEndpoint)
QV_BROWSER_CORE_CODEC(browser_core::LeasePolicy)
QV_BROWSER_CORE_CODEC(browser_core::Server)
QV_BROWSER_CORE_CODEC(browser_core::Credential)
QV_BROWSER_CORE_CODEC(browser_core::Preferences)
QV_BROWSER_CORE_CODEC(browser_core::Account)
QV_BROWSER_CORE_CODEC(browser_core::PublicState)

}  // namespace qv::json
