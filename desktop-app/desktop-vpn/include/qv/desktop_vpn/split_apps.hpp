#pragma once

// The applications the user can pick for split tunnelling: desktop entries in the XDG data
// folders, with the name and icon to show.
//
// An application is a ".desktop" file; its identifier is its desktop-file id (the file name),
// its name the entry's `Name` (else the file name without its extension) and its icon the PNG
// its `Icon` names (an absolute path, or the largest hicolor PNG up to 256 px in the data
// folders), as a data URL. Only file-system work; nothing here fails: unreadable folders,
// entries and icons shorten the list or leave the fall-backs.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qv/json/codec.hpp"

namespace qv::desktop_vpn::split {

// The app's own identifier, never listed.
inline constexpr std::string_view kOwnDesktopId = "com.bransk.quorvel.direct.desktop";

struct AppDetails {
  std::string name;
  std::string path;
  // "data:image/png;base64,..."; none when there is no PNG icon.
  std::optional<std::string> icon;
  friend bool operator==(const AppDetails&, const AppDetails&) = default;
};

// {"name":..., "path":..., "icon": text or null}, in this order.
json::Json to_json(const AppDetails& details);
json::Json to_json(const std::vector<AppDetails>& list);

// The data folders: $XDG_DATA_HOME (default ~/.local/share), then each $XDG_DATA_DIRS entry
// (default /usr/local/share:/usr/share).
std::vector<std::filesystem::path> data_folders();
// Each data folder's "applications", in the same order.
std::vector<std::filesystem::path> application_folders();

// The desktop-file id of a readable desktop entry (a ".desktop" file with a "Desktop Entry"
// group), or none.
std::optional<std::string> bundle_identifier(const std::filesystem::path& path);

// The name and path, and the icon only when `with_icon`.
AppDetails app_details(const std::string& path, bool with_icon);
std::optional<std::string> app_icon(const std::filesystem::path& path);

// The ".desktop" entries directly in `folders`, without the app itself and without repeated
// paths, sorted by lower-case name (byte order of the UTF-8 forms, stable), with icons.
std::vector<AppDetails> installed_apps(const std::vector<std::filesystem::path>& folders);

}  // namespace qv::desktop_vpn::split
