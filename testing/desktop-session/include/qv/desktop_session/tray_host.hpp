#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/world/command.hpp"

// The panel side of a status icon, as a test reads it: the StatusNotifierItem that registered
// last with the session's StatusNotifierWatcher, its title, tooltip and icon, and its
// com.canonical.dbusmenu menu as a tree. The host follows the menu's LayoutUpdated and
// ItemsPropertiesUpdated signals (and the item's New* signals), keeping the newest reading, and
// clicks items as a panel does (Event "clicked").
namespace qv::desktop_session {

// One entry of the menu as the panel shows it.
struct TrayEntry {
  std::int32_t id = 0;  // the menu's own identifier, what a click names
  bool separator = false;
  // The text with its mnemonic marks taken out ("_" before a letter; "__" is one "_").
  std::string label;
  bool enabled = true;
  bool visible = true;
  std::string toggle_type;  // "checkmark", "radio" or empty
  int toggle_state = -1;    // 1 on, 0 off, -1 neither
  // The first key combination, parts joined by "+" ("Control+q"); empty for none.
  std::string shortcut;
  std::vector<TrayEntry> children;

  bool checked() const { return toggle_state == 1; }
  // The first entry at any depth (this one included) whose label is `label`.
  const TrayEntry* find(std::string_view label) const;
  // The entry reached by following labels from this one's children down.
  const TrayEntry* at(const std::vector<std::string>& labels) const;
  // The labels of the children, separators as "---", for comparisons and failure messages.
  std::vector<std::string> labels() const;
  // The tree indented, one entry a line, with its flags.
  std::string describe(int depth = 0) const;
};

// The item's own properties.
struct TrayItemInfo {
  std::string title;
  std::string tooltip;  // the tooltip's title, when the item has one
  std::string icon_name;
  std::string status;
};

class TrayHost {
 public:
  struct Options {
    // The session bus of the panel.
    std::string bus_address;
    // How long attaching waits for an item to register and answer.
    std::chrono::milliseconds bound = std::chrono::seconds(20);
    // Called over and over while the host waits (for instance to iterate a main context that
    // the item lives on, when it lives in the test's process).
    std::function<void()> while_waiting;
  };

  // Finds the item that registered last with the watcher on the bus, reads its properties and
  // its menu; a description of the step that failed otherwise.
  static world::Result<std::unique_ptr<TrayHost>> attach(Options options);
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;
  ~TrayHost();

  // The unique bus name and the object path of the item.
  const std::string& bus_name() const;
  const std::string& item_path() const;

  // The newest reading of the menu's root (its children are the top-level entries).
  TrayEntry menu() const;
  TrayItemInfo info() const;
  // How many LayoutUpdated and ItemsPropertiesUpdated signals the host has seen.
  std::uint64_t updates() const;

  // Waits until the newest reading satisfies `accept` and gives it, or none after `bound`.
  std::optional<TrayEntry> wait_for(const std::function<bool(const TrayEntry&)>& accept,
                                    std::chrono::milliseconds bound) const;
  // Waits until an entry at any depth reads `label`.
  std::optional<TrayEntry> wait_for_label(std::string_view label,
                                          std::chrono::milliseconds bound) const;
  // Waits until the item's properties satisfy `accept`.
  std::optional<TrayItemInfo> wait_for_info(const std::function<bool(const TrayItemInfo&)>& accept,
                                            std::chrono::milliseconds bound) const;

  // Clicks the entry with this menu identifier; an error when the item refuses or is gone.
  world::Result<void> click(std::int32_t id) const;
  // Clicks the entry reached by following `labels` from the root in the newest reading.
  world::Result<void> click(const std::vector<std::string>& labels) const;

 private:
  struct State;
  explicit TrayHost(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qv::desktop_session
