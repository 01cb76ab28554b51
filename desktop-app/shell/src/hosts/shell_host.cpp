/*
 * Gives other code, such as the account commands and the speed test, its way into the app: events,
 * the main window, links, message check-ins and the VPN sign-out. Without a message record a
 * check-in request does nothing.
 */
#include "qv/desktop_shell/shell_host.hpp"

#include "qv/desktop_shell/main_window.hpp"
#include "qv/messages/messages.hpp"

namespace qv::desktop_shell {

bool ShellHost::emit(std::string_view event, std::string payload) {
  auto* app = shell_.app();
  if (app == nullptr) return false;
  // Parsed with exceptions off: broken text such as "{" gives a discarded value, so nothing is
  // emitted and the result is false.
  auto value = json::Json::parse(payload, nullptr, false);
  if (value.is_discarded()) return false;
  app->events().emit(event, value);
  return true;
}

void ShellHost::open_main_window() {
  desktop_shell::open_main_window(shell_);
}

Result<void, std::string> ShellHost::open_link(std::string url) {
  if (!shell_.options().open_url) return unexpected(std::string("no link opener"));
  return shell_.options().open_url(url);
}

void ShellHost::start_messages_check_in(bool force, std::string reason) {
  if (auto record = shell_.messages()) messages::spawn_check_in(record, force, std::move(reason));
}

asio::awaitable<void> ShellHost::vpn_sign_out() {
  co_await shell_.vpn().sign_out();
}

}  // namespace qv::desktop_shell
