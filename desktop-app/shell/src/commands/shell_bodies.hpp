#pragma once

// The bodies of the first dispatcher's account and shell commands: the website's pages, the
// app's language, the window's theme, launch at login, the menu bar's lists and page, and the
// update status.

#include <asio/awaitable.hpp>

#include "command_call.hpp"

namespace qv::desktop_shell::bodies {

webview::Outcome sign_in(Call& call);
webview::Outcome account_profile(Call& call);
webview::Outcome account_sign_out_reason(Call& call);
asio::awaitable<webview::Outcome> account_refresh(Call call);
asio::awaitable<webview::Outcome> auth_remove_device(Call call);
asio::awaitable<webview::Outcome> sign_out(Call call);
asio::awaitable<webview::Outcome> account_check(Call call);

webview::Outcome open_website_page(Call& call);
webview::Outcome set_language(Call& call);
webview::Outcome initial_language(Call& call);
webview::Outcome picked_language(Call& call);
webview::Outcome set_window_theme(Call& call);
webview::Outcome autostart_enabled(Call& call);
webview::Outcome set_autostart(Call& call);
webview::Outcome menu_locations(Call& call);
webview::Outcome menu_take_page(Call& call);
webview::Outcome updater_info(Call& call);
webview::Outcome updater_check(Call& call);

}  // namespace qv::desktop_shell::bodies
