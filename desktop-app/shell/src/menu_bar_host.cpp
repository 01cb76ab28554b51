/*
 * Answers the menu bar's questions and carries out its requests by forwarding them to the shell.
 * Exit and other main-thread work is posted rather than run on the caller's thread, and a finished
 * menu goes to the installer callback.
 */
#include "qv/desktop/menu_bar_host.hpp"

#include "qv/account/account.hpp"
#include "qv/account/session.hpp"
#include "qv/base/log.hpp"
#include "qv/desktop/main_window.hpp"
#include "qv/desktop/shell_host.hpp"
#include "qv/desktop/updater.hpp"

namespace qv::desktop {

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
  desktop::open_main_window(shell_);
}

void ShellMenuBarHost::exit(int code) {
  // The app is looked up when the task runs, so an app no longer set by then is skipped. The shell
  // is held by reference and must outlive the queued task.
  gtk::App::post_to_main([&shell = shell_, code] {
    if (auto* app = shell.app()) app->exit(code);
  });
}

void ShellMenuBarHost::emit(std::string_view event, std::string_view payload) {
  ShellHost(shell_).emit(event, std::string(payload));
}

void ShellMenuBarHost::check_for_updates() {
  desktop::check_for_updates(shell_);
}

void ShellMenuBarHost::on_main(std::function<void()> work) {
  gtk::App::post_to_main(std::move(work));
}

void ShellMenuBarHost::install_menu(std::vector<webview::MenuItem> menu) {
  // Without an installer the menu is dropped.
  if (install_) install_(std::move(menu));
}

}  // namespace qv::desktop
