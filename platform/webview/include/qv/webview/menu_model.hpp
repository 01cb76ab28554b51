#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The tray menu as data: the app replaces the whole menu at once and hears clicks by item id. The
// tray draws whatever the model holds.
//
// Thread-safe. The click handler runs on the clicking thread with no lock held.

namespace qv::webview {

struct MenuItem {
  enum class Kind { action, check, separator, submenu };

  Kind kind = Kind::action;
  std::string id;  // unique within the menu; empty for a separator
  std::string label;
  bool enabled = true;
  bool checked = false;            // check items only
  std::vector<MenuItem> children;  // submenus only
  std::string accelerator;         // a key shortcut such as "Ctrl+Q"; empty for none

  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

MenuItem separator();

class MenuModel {
 public:
  using OnClick = std::function<void(std::string_view id)>;

  explicit MenuModel(OnClick on_click);

  // Each replacement counts up the revision, which a tray compares to redraw.
  void replace(std::vector<MenuItem> items);
  std::vector<MenuItem> items() const;
  std::uint32_t revision() const;

  // A copy of the item with this id, at any depth.
  std::optional<MenuItem> find(std::string_view id) const;

  // Calls the handler for an enabled action or check item; false for anything else.
  bool click(std::string_view id);

 private:
  OnClick on_click_;
  mutable std::mutex mutex_;
  std::vector<MenuItem> items_;
  std::uint32_t revision_ = 0;
};

}  // namespace qv::webview
