#pragma once

// Launch at login: the one-time default for an installed app and the window's switch, over
// the login item (an XDG autostart entry).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qv/base/result.hpp"

namespace qv::desktop_menu {

inline constexpr std::string_view kAutostartDecidedFile = "autostart-decided";

// The login item as the system reports it; values above 3 count as NotRegistered.
enum class LoginItemState { NotRegistered = 0, Enabled = 1, RequiresApproval = 2, NotFound = 3 };
std::string_view login_item_state_name(LoginItemState state);

// The system side, replaceable in tests.
struct LoginItems {
  std::function<int()> status;
  // Registers or unregisters; the system's description on failure (may be empty).
  std::function<Result<void, std::string>(bool enable)> set;
  std::function<void()> open_settings;
};

// The native library's login item.
LoginItems system_login_items();

// Registers or unregisters; "failed" when the system gave no description.
Result<void, std::string> set_login_item(const LoginItems& items, bool enable);

// Whether launch at login is on (enabled or waiting for approval).
bool autostart_enabled(const LoginItems& items);
// Turns launch at login on or off and answers the state read afresh; the failure is
// "launch at login: {}".
Result<bool, std::string> set_autostart(const LoginItems& items, bool enabled);

// Whether `path` lies in `prefix` by whole path components ("/optx" is not in "/opt").
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& prefix);

// Where an installed app lives (the build's setting, "/opt" by default).
std::filesystem::path install_prefix();

// Turns launch at login on once for an executable installed under `install_prefix`.
void decide_autostart_default(const LoginItems& items, const std::filesystem::path& data_folder,
                              const std::optional<std::filesystem::path>& executable,
                              const std::filesystem::path& install_prefix);

}  // namespace qv::desktop_menu
