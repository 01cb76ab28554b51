#pragma once

// The 1.x preferences carried over ("from-1.x.json"), the form factor's name and the error
// form of a VPN command.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/desktop_link/link_error.hpp"
#include "qv/json/codec.hpp"

namespace qv::desktop_vpn {

inline constexpr std::string_view kLegacyPreferencesFile = "from-1.x.json";

// What the 1.x app left that the window still shows.
struct Preferences {
  std::vector<std::string> favourites;
  std::optional<std::string> language;
  std::optional<std::string> location;
  std::optional<std::string> theme;
  friend bool operator==(const Preferences&, const Preferences&) = default;
};

// The compact form {"favourites":[…],"language":…,"location":…,"theme":…}.
std::string write_preferences(const Preferences& preferences);
// The object form (keys in any order, unknown keys skipped) or the array of the four values;
// a repeated key, a wrong kind or trailing text fails.
Result<Preferences, std::string> read_preferences(std::string_view text);
// Writes "from-1.x.json" in `folder` (through a temporary file).
Result<void, std::string> save_preferences(const std::filesystem::path& folder,
                                           const Preferences& preferences);
// The preferences of "from-1.x.json" in `folder`; empty when there is no folder, no file or
// no valid text. Never fails, logs nothing.
Preferences legacy_preferences(const std::optional<std::filesystem::path>& folder);

// "tablet" for 1, "desktop" for 2, "phone" otherwise.
std::string_view form_factor_name(int form_factor);

// The text of `open_vpn_settings`: there is no settings pane for the permission here.
inline constexpr std::string_view kVpnSettingsByAdministrator =
    "the VPN permission is given by an administrator of this computer";

namespace link {
// The JSON value the window gets for a failed VPN command: {"message","problem"} for a core
// error with a problem, the error's text otherwise.
json::Json into_invoke_error(const desktop_link::LinkError& error);
}  // namespace link

}  // namespace qv::desktop_vpn
