#pragma once

// The menu bar's state and its menu: `Tray` holds what the menu shows behind the "tray lock",
// `build_menu` turns one snapshot of it into the whole menu, and "menu-locations.json" keeps
// the favourite and recent locations across starts.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/ipc/connection_state.hpp"
#include "qv/webview/menu_model.hpp"

namespace qv::desktop_menu {

inline constexpr std::string_view kMenuLocationsFile = "menu-locations.json";
inline constexpr std::size_t kMaxRecent = 5;

struct MenuLocations {
  std::vector<std::string> favorites;
  std::vector<std::string> recent;
  friend bool operator==(const MenuLocations&, const MenuLocations&) = default;
};

// Unknown ids dropped; a text that is not a well-formed file gives two empty lists.
MenuLocations decode_menu_locations(std::string_view text);
std::string encode_menu_locations(const MenuLocations& locations);
// A missing or unreadable file gives two empty lists.
MenuLocations read_menu_locations(const std::filesystem::path& file);
// Makes the folder when missing, writes a temporary file beside `file` and renames it over.
Result<void, std::string> save_menu_locations(const std::filesystem::path& file,
                                              const MenuLocations& locations);

// [id] followed by `recent` without id, cut to kMaxRecent.
std::vector<std::string> push_recent(const std::vector<std::string>& recent, const std::string& id);
// The lists the window hands over: unknown favourites dropped (order and repeats kept); the
// given recent list before the stored one, known ids once each, cut to kMaxRecent.
MenuLocations merge_menu_locations(std::vector<std::string> favorites,
                                   const std::vector<std::string>& recent,
                                   const std::vector<std::string>& stored_recent);

struct TrayState {
  std::string language;
  std::vector<std::string> favorites;
  std::vector<std::string> recent;
  std::optional<std::string> last_location;
  std::optional<ipc::TunnelState> state;
  std::optional<bool> kill_switch;
};

// What the menu reads beside `Tray`.
struct MenuFacts {
  bool signed_in = false;
  bool updater_started = false;
};

inline constexpr std::string_view kProductName = "Quorvel VPN";

std::vector<webview::MenuItem> build_menu(const TrayState& tray, const MenuFacts& facts);

// The location of a connecting, connected or reconnecting state.
std::optional<std::string> active_location(const std::optional<ipc::TunnelState>& state);

class Tray {
 public:
  // `file` is "menu-locations.json" in the data folder, none when the folder is unknown.
  Tray(std::optional<std::filesystem::path> file, std::string language, MenuLocations locations);

  // Runs `f` on the state under the "tray lock".
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(mutex_);
    return f(state_);
  }
  TrayState snapshot() const;

  // Saves the state's lists; a failure is logged. Call under `with_state`.
  void save_locations(const TrayState& state) const;

 private:
  const std::optional<std::filesystem::path> file_;
  mutable std::mutex mutex_;
  TrayState state_;
};

}  // namespace qv::desktop_menu
