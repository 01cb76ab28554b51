#pragma once

// The updater's settings, kept in the app's data folder as "update-settings.json":
// {"automatic_checks": true, "interval": 86400, "last_check": <seconds since 1970>}.

#include <filesystem>
#include <optional>

namespace qv::update {

inline constexpr double kDefaultInterval = 86'400;

struct UpdateSettings {
  bool automatic_checks = true;
  double interval = kDefaultInterval;
  std::optional<double> last_check;
  friend bool operator==(const UpdateSettings&, const UpdateSettings&) = default;
};

// A missing or unreadable file gives the defaults; an interval under an hour reads as one hour.
UpdateSettings load_settings(const std::filesystem::path& file);
// Replaces the file atomically; failures are ignored (the settings then last this run only).
void save_settings(const std::filesystem::path& file, const UpdateSettings& settings);

// Seconds until the next automatic check at `now`: 0 when it is due.
double seconds_until_due(const UpdateSettings& settings, double now);

}  // namespace qv::update
