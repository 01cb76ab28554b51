#pragma once

// The records of the shared state files and of the provider sync, with their JSON forms
// (the rules of records.hpp; `SharedSettings` alone takes every key as optional).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qv/browser_core/records.hpp"

namespace qv::browser_core {

// What the browser extension's own connection probe saw last.
struct BrowserProbe {
  std::string node;
  std::optional<std::string> ip;
  Millis at = 0;
  friend bool operator==(const BrowserProbe&, const BrowserProbe&) = default;
};

// "settings.json": what the user wants. Every key may be missing (or null) on reading and
// then takes its default; a present key of the wrong type fails the whole record.
struct SharedSettings {
  std::int64_t rev = 0;
  bool desired = false;
  std::optional<std::string> selected;
  Preferences preferences = Preferences::defaults();
  // Request counters: each only ever rises; the provider acts when one differs from the
  // value it applied last.
  std::int64_t checkSeq = 0;
  std::int64_t refreshSeq = 0;
  std::int64_t logoutSeq = 0;
  std::int64_t pairSeq = 0;
  std::int64_t pairCancelSeq = 0;
  std::optional<BrowserProbe> browserProbe;
  friend bool operator==(const SharedSettings&, const SharedSettings&) = default;
};

// A device-code sign-in waiting for the user.
struct PairingCode {
  std::string userCode;
  std::string verificationURL;
  Millis expiresAt = 0;
  friend bool operator==(const PairingCode&, const PairingCode&) = default;
};

// "runtime.json": what the provider reports.
struct RuntimeState {
  std::int64_t appliedRev = 0;
  ConnectionStatus status = ConnectionStatus::disconnected;
  std::optional<std::string> error;
  std::optional<std::string> ip;
  std::optional<double> latencyMs;
  std::optional<double> connectMs;
  std::optional<Millis> connectedAt;
  std::optional<std::int64_t> mode;
  std::optional<AppRoute> appRequired;
  std::optional<PairingCode> pairing;
  Millis heartbeat = 0;
  friend bool operator==(const RuntimeState&, const RuntimeState&) = default;
};

// "extension.json": when the browser extension last sent a command.
struct ExtensionSeen {
  Millis at = 0;
  friend bool operator==(const ExtensionSeen&, const ExtensionSeen&) = default;
};

// The provider sync's request: the settings as the app holds them ("settings" required).
struct ProviderSyncRequest {
  SharedSettings settings;
  friend bool operator==(const ProviderSyncRequest&, const ProviderSyncRequest&) = default;
};

// The provider sync's reply: "servers" is always written and required on reading.
struct ProviderSnapshot {
  std::optional<RuntimeState> runtime;
  std::vector<Server> servers;
  std::optional<Account> account;
  friend bool operator==(const ProviderSnapshot&, const ProviderSnapshot&) = default;
};

}  // namespace qv::browser_core

namespace qv::json {

QV_BROWSER_CORE_CODEC(browser_core::BrowserProbe)
QV_BROWSER_CORE_CODEC(browser_core::SharedSettings)
QV_BROWSER_CORE_CODEC(browser_core::PairingCode)
QV_BROWSER_CORE_CODEC(browser_core::RuntimeState)
QV_BROWSER_CORE_CODEC(browser_core::ExtensionSeen)
QV_BROWSER_CORE_CODEC(browser_core::ProviderSyncRequest)
QV_BROWSER_CORE_CODEC(browser_core::ProviderSnapshot)

}  // namespace qv::json
