#pragma once

// The core's folder and its three files: "state.json", "settings.json" and
// "history.json". Loading never fails: a missing file gives the defaults silently; an
// unreadable or invalid one is logged at error level (target "store"), gives the same
// defaults and stays where it is until the next save overwrites it. A save writes the
// whole file beside its name with ".tmp" appended and renames it into place, so the
// earlier file stays whole whenever a save fails.
//
// Not thread-safe and holds no lock: apart from `open` at start-up, only the connection
// owner calls it, from its one task. Calls block on the file system.

#include <filesystem>
#include <string>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/ipc/settings.hpp"
#include "qv/ipc/statistics.hpp"
#include "qv/vpn_core/store_records.hpp"

namespace qv::vpn_core {

inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kHistoryFile = "history.json";

class Store {
 public:
  // Creates "vpn" inside the app group's container folder, with any missing parents (mode
  // 0777 before the file-creation mask). An existing folder is no failure. The failure is
  // the file system's text.
  static Result<Store, std::string> open(const std::filesystem::path& container);

  // The settings when there is no settings file: those of an empty settings record, but
  // with the kill switch on.
  static ipc::Settings default_settings();

  const std::filesystem::path& folder() const { return folder_; }

  // Not wanted and no location by default.
  State state() const;
  // `default_settings()` by default. A file without "transport_mode_supported" true reads
  // with the transport mode "wire_guard", whatever it says.
  ipc::Settings settings() const;
  // The ended sessions as stored, the most recent first, however many there are; empty
  // by default.
  std::vector<ipc::PastSession> history() const;

  // Each writes its whole file; the failure is the file system's text.
  Result<void, std::string> save_state(const State& state);
  // Written with "transport_mode_supported" true.
  Result<void, std::string> save_settings(const ipc::Settings& settings);
  Result<void, std::string> save_history(const std::vector<ipc::PastSession>& history);

  // Removes "history.json"; a missing file counts as removed.
  Result<void, std::string> clear_history();

 private:
  explicit Store(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::filesystem::path folder_;
};

}  // namespace qv::vpn_core
