#pragma once

// The desktop app as the web-view shell builds it, in the start-up's order: the deep-link
// facility, the link-opening facility, the plugin "qv-apple-vpn", the link's set-up as the
// app's set-up hook, the desktop plugin "qv-desktop" (its set-up makes the account, the menu bar
// and its listeners; its run-event hook keeps the app in the menu bar when the window closes and
// opens the window when the app is ready), and the combined invoke handler. A test program hosts
// the same app with qv::ui_host::run_host.

#include <functional>
#include <string>
#include <vector>

#include "qv/app_config/config.hpp"
#include "qv/desktop_shell/launch.hpp"
#include "qv/desktop_shell/shell.hpp"
#include "qv/webview/gtk/app_builder.hpp"

namespace qv::desktop_shell {

struct BuilderOptions {
  // The process's arguments (without the program's name), for the deep-link facility; none:
  // no deep-link facility (a test host adds its own).
  std::optional<std::vector<std::string>> deep_link_arguments;
};

// The normal mode's app. `shell` outlives the app.
webview::gtk::AppBuilder make_app_builder(Shell& shell, BuilderOptions options);

// The splash mode's app: only the splash window's set-up hook.
using SplashSetup = std::function<Result<void, std::string>(webview::gtk::App&, SplashStart)>;
webview::gtk::AppBuilder make_splash_builder(SplashStart start, SplashSetup setup);

inline constexpr std::string_view kSplashWindow = "splash";
// The splash window: "Quorvel VPN", 420 x 260, no decorations, above other windows.
webview::WindowDefinition splash_window_definition();

// The splash's set-up: the window "splash" with the page, then the waiter thread, which
// forgets the update copies and quits the splash when the installation is over.
Result<void, std::string> show_splash_page(webview::gtk::App& app, SplashStart start);

// The shell's configuration from the app's context; `data_folder` holds the web views' storage.
webview::gtk::ShellConfig shell_config(const app_config::Context& context,
                                       std::filesystem::path data_folder);

}  // namespace qv::desktop_shell
