#pragma once

// The login item as an XDG autostart entry of the user's configuration folder.

#include <filesystem>
#include <optional>
#include <string>

#include "qv/desktop_native/bundle.hpp"
#include "qv/base/result.hpp"

namespace qv::desktop_native {

inline constexpr const char* kAutostartEntryName = "com.bransk.quorvel.direct.desktop";

// $XDG_CONFIG_HOME/autostart/com.bransk.quorvel.direct.desktop; none without a config folder.
std::optional<std::filesystem::path> autostart_entry_path();

// The entry that starts `executable` at login.
std::string autostart_entry(const std::filesystem::path& executable);

// A QV_DESK_LOGIN_ITEM_ status for the app running from `bundle` (none: outside one).
int login_item_status_for(const std::optional<Bundle>& bundle);

// Writes or removes the entry for the app running from `bundle`.
Result<void, std::string> set_login_item_for(const std::optional<Bundle>& bundle, bool enable);

}  // namespace qv::desktop_native
