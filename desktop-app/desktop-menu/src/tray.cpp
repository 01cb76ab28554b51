/*
 * Turns a TrayState into the tray menu, and keeps the favorite and recent locations in a small
 * JSON file. build_menu reads only its arguments: status_text, toggle_item and location_items each
 * turn one part of the state into items, with texts looked up by the state's language. Locations
 * read from disk pass through decode_menu_locations, which drops ids the catalog doesn't know; on
 * the way back save_menu_locations writes a temporary file and renames it over the old one. Tray
 * guards the state with a mutex and hands out copies, while saving works on a state the caller
 * passes in.
 */
#include "qv/desktop_menu/tray.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "qv/base/log.hpp"
#include "qv/desktop_menu/tray_texts.hpp"
#include "qv/json/codec.hpp"

namespace qv::desktop_menu {
namespace {

using webview::MenuItem;
namespace ts = ipc::tunnel_state;

constexpr std::string_view kLog = "qv_desktop_menu";

// A list of strings, or none when the value is anything else.
std::optional<std::vector<std::string>> string_list(const json::Value& value) {
  // One item of another kind rejects the whole list, so a caller sees either the full list or
  // none, not a shortened one.
  if (value.kind() != json::Value::Kind::Array) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : value.as_array()) {
    if (item.kind() != json::Value::Kind::String) return std::nullopt;
    out.push_back(item.as_string());
  }
  return out;
}

// Keeps the order and any duplicates; only ids missing from the catalog go.
std::vector<std::string> known_only(std::vector<std::string> ids) {
  std::erase_if(ids, [](const std::string& id) { return !known_location(id); });
  return ids;
}

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Takes the error number as an argument so that callers read errno right after the failed call,
// before a cleanup call can change it.
std::string system_text(const std::filesystem::path& path, int error) {
  return fmt::format("{}: {}", path.native(), std::strerror(error));
}

MenuItem item(MenuItem::Kind kind, std::string id, std::string label, bool enabled,
              bool checked = false) {
  return {.kind = kind,
          .id = std::move(id),
          .label = std::move(label),
          .enabled = enabled,
          .checked = checked,
          .children = {},
          .accelerator = {}};
}

// A caption inside a menu: disabled, and with an empty id because it can't be clicked.
MenuItem header(std::string label) {
  return item(MenuItem::Kind::action, {}, std::move(label), false);
}

std::string status_text(const TrayState& tray) {
  const auto& labels = menu_labels(tray.language);
  // No state has been heard yet, which is different from being disconnected.
  if (!tray.state) return "…";
  return std::visit(
      [&](const auto& state) -> std::string {
        using S = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<S, ts::Disconnected>) return std::string(labels.disconnected);
        if constexpr (std::is_same_v<S, ts::Connecting>) return std::string(labels.connecting);
        if constexpr (std::is_same_v<S, ts::Reconnecting>) return std::string(labels.reconnecting);
        if constexpr (std::is_same_v<S, ts::Disconnecting>) {
          return std::string(labels.disconnecting);
        }
        if constexpr (std::is_same_v<S, ts::Blocked>) return std::string(labels.blocked);
        if constexpr (std::is_same_v<S, ts::Connected>) {
          // The location goes through city_label, so an id the catalog doesn't know still shows as
          // itself: "atlantis" gives "Connected: atlantis".
          return fmt::format("{}{}{}", labels.connected, status_separator(tray.language),
                             city_label(tray.language, state.info.location));
        }
      },
      *tray.state);
}

// The id stays "toggle" whichever label is shown, so the click handler has to choose between
// connecting and disconnecting from the state, not from the item.
MenuItem toggle_item(const TrayState& tray) {
  const auto& labels = menu_labels(tray.language);
  if (!tray.state)
    return item(MenuItem::Kind::action, "toggle", std::string(labels.connect), false);
  if (std::holds_alternative<ts::Disconnected>(*tray.state)) {
    return item(MenuItem::Kind::action, "toggle", std::string(labels.connect), true);
  }
  // While a disconnect is running the label already offers the next action, but the item is
  // disabled until the state moves on.
  if (std::holds_alternative<ts::Disconnecting>(*tray.state)) {
    return item(MenuItem::Kind::action, "toggle", std::string(labels.connect), false);
  }
  // Connecting, Reconnecting, Connected and Blocked all end here: each of them can be left by
  // disconnecting.
  return item(MenuItem::Kind::action, "toggle", std::string(labels.disconnect), true);
}

// Lists the current location, then favorites, then recent ones, then a submenu with the catalog;
// the first three groups don't repeat each other. With last location london, favorites {london,
// paris} and recent {paris, milan}, the rows are London, then Paris under favorites, then Milan
// under recent. Only the active location is checked, so a last location shown while disconnected
// has no mark.
std::vector<MenuItem> location_items(const TrayState& tray, bool signed_in) {
  const auto& language = tray.language;
  const auto active = active_location(tray.state);
  auto location_item = [&](const std::string& id) {
    return item(MenuItem::Kind::check, "location:" + id, city_label(language, id), signed_in,
                active == id);
  };
  std::vector<MenuItem> out;
  // Adds a separator only after earlier rows, so the list doesn't start with one when there is no
  // current location.
  auto separate = [&] {
    if (!out.empty()) out.push_back(webview::separator());
  };

  // An active location wins over the last one. If the active id is unknown to the catalog the row
  // is left out, without falling back to the last location.
  std::optional<std::string> current = active ? active : tray.last_location;
  if (current && !known_location(*current)) current.reset();
  if (current) out.push_back(location_item(*current));

  std::vector<std::string> favorites;
  for (const auto& id : tray.favorites) {
    // With no current location this comparison holds for every id, so no favorite is filtered out.
    if (id != current) favorites.push_back(id);
  }
  // Tests the filtered list: when the sole favorite is the current location, its header would
  // stand over nothing.
  if (!favorites.empty()) {
    separate();
    out.push_back(header(menu_text(language, MenuDocument::Connection, {"favorites"}, "")));
    for (const auto& id : favorites) out.push_back(location_item(id));
  }

  std::vector<std::string> recent;
  for (const auto& id : tray.recent) {
    // Compares with the full favorites list, not the filtered one; the current location is
    // excluded separately.
    if (id != current && !contains(tray.favorites, id)) recent.push_back(id);
  }
  if (!recent.empty()) {
    separate();
    out.push_back(header(menu_text(language, MenuDocument::Connection, {"recent"}, "")));
    for (const auto& id : recent) out.push_back(location_item(id));
  }

  separate();
  auto all = item(MenuItem::Kind::submenu, "all-locations",
                  std::string(menu_labels(language).all_locations), signed_in);
  for (const auto& continent : kContinents) {
    // Separators go between continents, so the first one gets none.
    if (continent != kContinents.front()) all.children.push_back(webview::separator());
    all.children.push_back(header(continent_label(language, continent)));
    for (const auto& location : location_catalog()) {
      if (location.continent != continent) continue;
      const std::string id(location.id);
      // The "all:" prefix keeps these ids apart from the "location:" rows, since the same location
      // can stand in both places of one menu.
      all.children.push_back(item(MenuItem::Kind::check, "all:" + id, full_label(language, id),
                                  signed_in, active == id));
    }
  }
  out.push_back(std::move(all));
  return out;
}

}  // namespace

// Accepts the text as a whole or returns two empty lists. Both keys must be present once with
// string arrays; other keys are ignored.
MenuLocations decode_menu_locations(std::string_view text) {
  auto value = json::parse(text);
  if (!value || value->kind() != json::Value::Kind::Object) return {};
  std::optional<std::vector<std::string>> favorites;
  std::optional<std::vector<std::string>> recent;
  for (const auto& [key, member] : value->as_object()) {
    // For an unrelated key this refers to the recent slot, so the key check below has to come
    // before the slot is used.
    auto& slot = key == "favorites" ? favorites : recent;
    if (key != "favorites" && key != "recent") continue;
    if (slot) return {};  // a repeated key
    slot = string_list(member);
    if (!slot) return {};
  }
  if (!favorites || !recent) return {};
  return {known_only(std::move(*favorites)), known_only(std::move(*recent))};
}

std::string encode_menu_locations(const MenuLocations& locations) {
  json::Json out = json::Json::object();
  out["favorites"] = locations.favorites;
  out["recent"] = locations.recent;
  return json::compact(out);
}

// A missing or unreadable file gives empty lists, the same as a file with invalid content, so
// callers need no error path.
MenuLocations read_menu_locations(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  return decode_menu_locations(text.str());
}

// Writes a temporary file beside the target and renames it, so a failure part way leaves the
// previous file as it was. The error text names the path that failed.
Result<void, std::string> save_menu_locations(const std::filesystem::path& file,
                                              const MenuLocations& locations) {
  std::error_code error;
  // An existing directory is not an error here, so this can run before each save.
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return unexpected(fmt::format("{}: {}", file.parent_path().native(), error.message()));
  const auto text = encode_menu_locations(locations);
  auto temporary = file;
  temporary += ".tmp";
  // O_TRUNC clears what an interrupted earlier save may have left under this name.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(system_text(temporary, errno));
  std::string_view left = text;
  // write may take fewer bytes than asked: if 40 of 100 are written, the next round starts at byte
  // 40. A call interrupted by a signal is repeated with the same rest.
  while (!left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before close and unlink, which may overwrite errno.
      auto failure = system_text(temporary, errno);
      ::close(fd);
      ::unlink(temporary.c_str());
      return unexpected(std::move(failure));
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto failure = system_text(temporary, errno);
    ::unlink(temporary.c_str());
    return unexpected(std::move(failure));
  }
  // Reached only once fsync has succeeded, so the final name doesn't come to point at data still
  // waiting to be written. The rename replaces the old file in one step, and readers see either
  // the old or the new content.
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    auto failure = system_text(file, errno);
    ::unlink(temporary.c_str());
    return unexpected(std::move(failure));
  }
  return {};
}

// Puts the id first and drops its older occurrence, so using a location again moves it to the
// front. The list ends at kMaxRecent entries, the new one included; the oldest fall off.
std::vector<std::string> push_recent(const std::vector<std::string>& recent,
                                     const std::string& id) {
  std::vector<std::string> out{id};
  for (const auto& old : recent) {
    if (out.size() == kMaxRecent) break;
    if (old != id) out.push_back(old);
  }
  return out;
}

MenuLocations merge_menu_locations(std::vector<std::string> favorites,
                                   const std::vector<std::string>& recent,
                                   const std::vector<std::string>& stored_recent) {
  MenuLocations out{known_only(std::move(favorites)), {}};
  for (const auto* list : {&recent, &stored_recent}) {
    for (const auto& id : *list) {
      // Leaves only the inner loop, but the size is tested again before anything from the second
      // list is added, so the limit covers both lists together. The caller's list comes first:
      // {paris} merged with a stored {london, paris} gives {paris, london}.
      if (out.recent.size() == kMaxRecent) break;
      if (known_location(id) && !contains(out.recent, id)) out.recent.push_back(id);
    }
  }
  return out;
}

// Disconnected, Disconnecting and Blocked yield none, so no location is checked in those states.
std::optional<std::string> active_location(const std::optional<ipc::TunnelState>& state) {
  if (!state) return std::nullopt;
  if (const auto* s = std::get_if<ts::Connecting>(&*state)) return s->location;
  if (const auto* s = std::get_if<ts::Connected>(&*state)) return s->info.location;
  if (const auto* s = std::get_if<ts::Reconnecting>(&*state)) return s->location;
  return std::nullopt;
}

std::vector<MenuItem> build_menu(const TrayState& tray, const MenuFacts& facts) {
  const auto& labels = menu_labels(tray.language);
  std::vector<MenuItem> menu;
  menu.push_back(item(MenuItem::Kind::action, "status", status_text(tray), false));
  menu.push_back(toggle_item(tray));
  menu.push_back(webview::separator());
  auto location =
      item(MenuItem::Kind::submenu, "location", std::string(labels.location), facts.signed_in);
  location.children = location_items(tray, facts.signed_in);
  menu.push_back(std::move(location));
  // An unknown kill switch shows as unchecked and disabled; has_value decides whether it can be
  // clicked, separately from whether it is on.
  menu.push_back(
      item(MenuItem::Kind::check, "kill-switch",
           menu_text(tray.language, MenuDocument::SecurityFeatures, {"killSwitch"}, "Kill Switch"),
           tray.kill_switch.has_value(), tray.kill_switch.value_or(false)));
  menu.push_back(webview::separator());
  menu.push_back(
      item(MenuItem::Kind::action, "open", fmt::format("{} {}", labels.open, kProductName), true));
  auto settings = item(MenuItem::Kind::action, "settings", std::string(labels.settings), true);
  settings.accelerator = "Ctrl+,";
  menu.push_back(std::move(settings));
  if (facts.updater_started) {
    menu.push_back(
        item(MenuItem::Kind::action, "check-updates", std::string(labels.check_for_updates), true));
  }
  menu.push_back(webview::separator());
  auto quit =
      item(MenuItem::Kind::action, "quit", fmt::format("{} {}", labels.quit, kProductName), true);
  quit.accelerator = "Ctrl+Q";
  menu.push_back(std::move(quit));
  return menu;
}

// Sets only the language and the lists. The tunnel state, last location and kill switch are filled
// in later, and until then the menu shows their unknown forms.
Tray::Tray(std::optional<std::filesystem::path> file, std::string language, MenuLocations locations)
    : file_(std::move(file)) {
  state_.language = std::move(language);
  state_.favorites = std::move(locations.favorites);
  state_.recent = std::move(locations.recent);
}

TrayState Tray::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// Without a file nothing is stored and the lists live in memory only. A failed save is logged and
// not reported to the caller, so the menu keeps working with the lists it has. Takes no lock, as
// it reads the caller's state and not state_.
void Tray::save_locations(const TrayState& state) const {
  if (!file_) return;
  auto saved = save_menu_locations(*file_, {state.favorites, state.recent});
  if (!saved) base::log::warn(kLog, "saving the menu's locations: {}", saved.error());
}

}  // namespace qv::desktop_menu
