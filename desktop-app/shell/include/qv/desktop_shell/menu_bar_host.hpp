#pragma once

// The app around the menu bar, on the shell: the account's sign-in, the main window, the exit,
// the window's events, the main thread and the menu-bar icon's menu.

#include <functional>
#include <string_view>
#include <vector>

#include "qv/desktop_menu/desktop_session.hpp"
#include "qv/desktop_shell/shell.hpp"

namespace qv::desktop_shell {

class ShellMenuBarHost final : public desktop_menu::MenuBarHost {
 public:
  // `install` gives the icon its new menu (main thread).
  ShellMenuBarHost(Shell& shell, std::function<void(std::vector<webview::MenuItem>)> install)
      : shell_(shell), install_(std::move(install)) {}

  bool signed_in() override;
  bool has_token() override;
  bool updater_started() override;
  void open_main_window() override;
  void exit(int code) override;
  void emit(std::string_view event, std::string_view payload) override;
  // There is no update framework in this build: logged only.
  void check_for_updates() override;
  void on_main(std::function<void()> work) override;
  void install_menu(std::vector<webview::MenuItem> menu) override;

 private:
  Shell& shell_;
  std::function<void(std::vector<webview::MenuItem>)> install_;
};

}  // namespace qv::desktop_shell
