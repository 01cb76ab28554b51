#pragma once

// The desktop plugin "qv-desktop"'s set-up: the kept session restored into the `Account`
// state, the menu bar's state and its icon, the launch-at-login default and the listeners
// that keep the menu current. Runs once on the main thread before the app's loop.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "qv/desktop_menu/desktop_session.hpp"
#include "qv/desktop_menu/tray.hpp"
#include "qv/desktop_shell/menu_bar_host.hpp"
#include "qv/desktop_shell/shell.hpp"
#include "qv/webview/gtk/app.hpp"
#include "qv/webview/gtk/tray.hpp"
#include "qv/webview/menu_model.hpp"

namespace qv::desktop_shell {

inline constexpr std::string_view kTrayIconFile = "quorvel-tray.png";
inline constexpr std::string_view kTrayId = "main";

// The menu bar as the shell keeps it. The icon is absent when the set-up made none.
struct MenuBarState {
  std::shared_ptr<desktop_menu::Tray> tray;
  std::unique_ptr<ShellMenuBarHost> host;
  std::shared_ptr<desktop_menu::MenuBar> bar;
  std::unique_ptr<webview::MenuModel> model;
  std::unique_ptr<webview::gtk::Tray> icon;
};

// The menu bar over the shell's VPN record, with the lists of "menu-locations.json" in the
// data folder; no icon yet.
std::shared_ptr<MenuBarState> make_menu_bar(Shell& shell);

// The running program's path, none when the system does not say.
std::optional<std::filesystem::path> own_executable();

// The tray icon beside an executable in a bundle (Contents/Resources), else the app's icon
// from the icon theme.
std::string tray_icon(const std::optional<std::filesystem::path>& executable);

// Finishes the move from 1.x, then makes the account (with the kept session), the in-app
// messages, the menu bar and its icon, decides the launch-at-login default and registers the
// listeners. Fails only when the menu bar cannot be made.
Result<void, std::string> setup_desktop(Shell& shell, webview::gtk::App& app);

}  // namespace qv::desktop_shell
