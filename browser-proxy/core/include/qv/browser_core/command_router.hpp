#pragma once

// The command protocol of the browser extension: one message per command ({"v": 1, "type":
// ..., arguments}), answered {"ok": true, "value": ...} or {"ok": false, "error": text}. The
// router reads the state files, writes the user's wishes into the shared settings and lets the
// browser proxy act on them; it never talks to the service or to the proxy's engine.
//
// The router holds nothing that changes: several commands may run at once on different threads,
// ordered only by the settings lock of `SharedStore::updateSettings`. Each command blocks its
// thread while it waits for the proxy (at most `applyTimeout`).

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "qv/base/clock.hpp"
#include "qv/browser_core/error.hpp"
#include "qv/browser_core/records.hpp"
#include "qv/browser_core/shared_store.hpp"
#include "qv/json/codec.hpp"

namespace qv::browser_core {

class ExtensionCommandRouter {
 public:
  // Opens the desktop app at a screen; called on the command's thread, answered when it returns.
  using OpenApp = std::function<void(AppRoute)>;
  // When given, called after a settings change instead of the notification and the polling,
  // and before STATE and DIAGNOSTICS answer.
  using ProviderSync = std::function<void()>;
  // Pauses the calling thread; tests pass one that moves a virtual clock.
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  struct Setup {
    SharedStore store;
    // The group folder's notify folder, where the settings notification is posted.
    std::filesystem::path notify_folder;
    std::string version;
    std::chrono::milliseconds applyTimeout;
    std::optional<ProviderSync> providerSync;
    OpenApp openApp;
    const base::WallClock* clock = &SharedStore::system_clock();
    Sleep sleep = nullptr;
  };

  explicit ExtensionCommandRouter(Setup setup);

  // Answers one message. Never fails: every failure is an error answer. Stamps
  // "extension.json" first, for every message.
  json::Json handle(const json::Value& message) const;

  // The state the extension shows, from the state files as they are now.
  PublicState state(Millis now) const;

 private:
  Expected<json::Json> run(const json::Value& message) const;
  Expected<json::Json> apply(const SharedStore::Change& change) const;
  Expected<json::Json> state_object() const;
  Expected<json::Json> pair_start() const;
  Expected<json::Json> preferences(const json::Value& message) const;
  Expected<json::Json> browser_probe(const json::Value& message) const;
  json::Json diagnostics() const;
  Millis now() const;

  Setup setup_;
};

// Merges the preference changes of a PREFERENCES message into `base`, against the catalogue
// `servers`; the first failing step is the error and `base` is not changed then.
Expected<Preferences> mergePreferences(const json::Value& changes, const Preferences& base,
                                       const std::vector<Server>& servers);

}  // namespace qv::browser_core
