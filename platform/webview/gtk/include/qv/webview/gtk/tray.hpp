#pragma once

#include <memory>
#include <string>

#include "qv/webview/menu_model.hpp"

// The menu-bar icon as a StatusNotifierItem (libayatana-appindicator3) with the model's menu.
// refresh() replaces the whole menu with the model's items; a click reaches the model by item id.
// Without a session bus, or with no panel that shows status icons, the tray logs a warning and
// the app runs on without it (a panel that starts later still finds the item). Main thread only;
// the model must outlive the tray.

namespace qv::webview::gtk {

class Tray {
 public:
  // `icon` is an icon file's absolute path.
  Tray(const std::string& id, const std::string& icon, const std::string& title, MenuModel& model);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  void refresh();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::webview::gtk
