#pragma once

// The setup reminder: while the tunnel extension or the VPN configuration waits for the user,
// a silent notification asks the user to open the app, at most once a day, from 09:00 to
// 20:59 local time, not while the main window is in front, and not before the permission has
// been missing for 15 minutes (nor in the first 24 hours unless the user pressed connect).
// Its record lives in "setup-reminder.json" in the app's data folder.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qv/base/clock.hpp"
#include "qv/base/result.hpp"
#include "qv/desktop_link/link.hpp"
#include "qv/desktop_vpn/app_host.hpp"

namespace qv::desktop_vpn::setup_reminder {

inline constexpr std::string_view kFileName = "setup-reminder.json";
inline constexpr std::uint64_t kDayMs = 86'400'000;
inline constexpr std::uint64_t kGraceMs = 900'000;

// Wall-clock milliseconds since 1970.
struct Saved {
  std::optional<std::uint64_t> shown_at;
  std::optional<std::uint64_t> first_launch;
  bool connect_pressed = false;
  friend bool operator==(const Saved&, const Saved&) = default;
};

// {"shown_at":…,"first_launch":…,"connect_pressed":…}, compact.
std::string write(const Saved& saved);
// The object (keys in any order, unknown keys skipped, the two times optional or null,
// "connect_pressed" required) or the array of the three values; a repeated key, a wrong kind
// or trailing text fails.
Result<Saved, std::string> read(std::string_view text);
// Writes the file (no temporary file); nothing without a path. A failure is logged as
// "saving the setup reminder: {}".
void save(const Saved& saved, const std::optional<std::filesystem::path>& path);
// The text of `key` ("title", "body", "bodyRestart") for the language ("fr-CA" reads "fr"),
// else the English one, else "".
std::string text(std::string_view language, std::string_view key);
// A permission is missing: the extension's step waits for the user, or (starting or none) the
// VPN configuration was refused.
bool needs_attention(const desktop_link::SetupStatus& status);

// What one pass sees.
struct Look {
  std::uint64_t now = 0;
  desktop_link::SetupStatus status;
  bool connect_pressed = false;
  int local_hour = 0;
  bool window_active = false;
};

struct Notice {
  std::string title;
  std::string body;
  friend bool operator==(const Notice&, const Notice&) = default;
};

// The reminder's memory and its decisions, without the waiting.
class Reminder {
 public:
  // Reads the file (a missing or invalid one counts as empty) and sets the first launch.
  Reminder(std::optional<std::filesystem::path> path, std::uint64_t now);
  // The notice to post now, if any; saves what changed.
  std::optional<Notice> pass(const Look& look, std::string_view language);
  const Saved& saved() const { return saved_; }

 private:
  std::optional<std::filesystem::path> path_;
  Saved saved_;
  std::optional<std::uint64_t> since_;
};

// The reminder's task: a pass every 60 s on `clock`, for the app's life.
asio::awaitable<void> run(std::shared_ptr<AppHost> host, std::optional<std::filesystem::path> path,
                          std::shared_ptr<desktop_link::Link> link, base::Clock& clock,
                          const base::WallClock& wall);

}  // namespace qv::desktop_vpn::setup_reminder
