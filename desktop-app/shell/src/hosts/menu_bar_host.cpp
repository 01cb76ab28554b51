/*
 * Lets the menu bar ask about the account and the updater and act on the app, all through the
 * Shell. Account and updater state is looked up on each call and not cached, so a shell without an
 * account reads as signed out and without a token.
 */
#include "qv/desktop_shell/menu_bar_host.hpp"

#include "qv/account/account.hpp"
#include "qv/account/session.hpp"
#include "qv/base/log.hpp"
#include "qv/desktop_shell/main_window.hpp"
#include "qv/desktop_shell/shell_host.hpp"
#include "qv/desktop_shell/updater.hpp"

namespace qv::desktop_shell {

namespace gtk = webview::gtk;

bool ShellMenuBarHost::signed_in() {
  auto account = shell_.account();
  return account && account::profile(*account).has_value();
}

bool ShellMenuBarHost::has_token() {
  auto account = shell_.account();
  return account && account->token().has_value();
}

bool ShellMenuBarHost::updater_started() {
  return shell_.updater_started().load();
}

void ShellMenuBarHost::open_main_window() {
  desktop_shell::open_main_window(shell_);
}

void ShellMenuBarHost::exit(int code) {
  // The app is looked up inside the posted task, on the main thread, because it may be gone by the
  // time the task runs; then nothing happens.
  gtk::App::post_to_main([&shell = shell_, code] {
    if (auto* app = shell.app()) app->exit(code);
  });
}

void ShellMenuBarHost::emit(std::string_view event, std::string_view payload) {
  ShellHost(shell_).emit(event, std::string(payload));
}

void ShellMenuBarHost::check_for_updates() {
  desktop_shell::check_for_updates(shell_);
}

void ShellMenuBarHost::on_main(std::function<void()> work) {
  gtk::App::post_to_main(std::move(work));
}

void ShellMenuBarHost::install_menu(std::vector<webview::MenuItem> menu) {
  // While no installer is set, the menu is dropped.
  if (install_) install_(std::move(menu));
}

}  // namespace qv::desktop_shell
