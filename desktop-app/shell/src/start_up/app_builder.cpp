/*
 * Assembles the builders, window definition and configuration that the app and its update splash
 * start from. The main builder prepares the VPN handle in its set-up callback, while the desktop
 * plugin stores the app in the shell, runs the desktop set-up and passes run events on. The splash
 * has a builder of its own, and its page is shown while a background thread waits for the install
 * and then ends the app. The main builder's callbacks hold the shell by reference, so it must
 * outlive the app.
 */
#include "qv/desktop_shell/app_builder.hpp"

#include <thread>

#include "qv/app_config/shell_options.hpp"
#include "qv/base/log.hpp"
#include "qv/brand/brand.hpp"
#include "qv/desktop_link/window_sink.hpp"
#include "qv/desktop_shell/desktop_setup.hpp"
#include "qv/desktop_shell/dispatch.hpp"
#include "qv/desktop_shell/main_window.hpp"
#include "qv/desktop_shell/run_events.hpp"
#include "qv/desktop_shell/update_splash.hpp"
#include "qv/desktop_shell/vpn_app_host.hpp"
#include "qv/desktop_vpn/setup_link.hpp"
#include "qv/webview/event_hub.hpp"

namespace qv::desktop_shell {
namespace {

namespace gtk = webview::gtk;

}  // namespace

gtk::AppBuilder make_app_builder(Shell& shell, BuilderOptions options) {
  gtk::AppBuilder builder;
  if (options.deep_link_arguments) {
    builder.deep_links(std::string(brand::kBrand.url_scheme), *options.deep_link_arguments);
  }
  builder.opener(shell.options().open_url);
  builder.plugin({.name = "qv-apple-vpn", .setup = {}, .on_run_event = {}});
  // The window sink and the host are stored in the handle before the link is set up from it. The
  // hub's shared pointer has an empty owner, so dropping it does not delete the app's hub.
  builder.setup([&shell](gtk::App& app) -> Result<void, std::string> {
    auto& handle = shell.vpn_app();
    // The hub lives as long as the app, which outlives the link's emissions.
    handle.window = std::make_shared<desktop_link::EventHubSink>(
        std::shared_ptr<webview::EventHub>(std::shared_ptr<void>(), &app.events()));
    handle.host = make_vpn_app_host(shell, app);
    return desktop_vpn::setup_link(handle);
  });
  builder.plugin({
      .name = "qv-desktop",
      .setup = [&shell](gtk::App& app) -> Result<void, std::string> {
        // Stored first, so that code reached from the desktop set-up can find the app through the
        // shell.
        shell.set_app(&app);
        return setup_desktop(shell, app);
      },
      .on_run_event = [&shell](gtk::App& app,
                               webview::RunEvent& event) { on_run_event(shell, app, event); },
  });
  builder.invoke_handler(make_invoke_handler(shell));
  return builder;
}

gtk::AppBuilder make_splash_builder(SplashStart start, SplashSetup setup) {
  gtk::AppBuilder builder;
  builder.setup([start = std::move(start), setup = std::move(setup)](gtk::App& app) {
    return setup(app, start);
  });
  return builder;
}

webview::WindowDefinition splash_window_definition() {
  webview::WindowDefinition splash;
  splash.label = std::string(kSplashWindow);
  splash.page = "index.html";
  splash.title = "Quorvel VPN";
  splash.size = {420, 260};
  splash.resizable = false;
  splash.maximizable = false;
  splash.minimizable = false;
  splash.closable = false;
  splash.decorations = false;
  splash.always_on_top = true;
  return splash;
}

// Reads the page address before the start is moved into the thread. Without a window it returns an
// error and starts no thread. The thread is detached and refers to the app, which must therefore
// live until the posted exit has run.
Result<void, std::string> show_splash_page(gtk::App& app, SplashStart start) {
  auto* window = app.create_window(kSplashWindow, start.page);
  if (window == nullptr) return unexpected(std::string("no window for the splash"));
  window->show();
  std::thread([start = std::move(start), &app] {
    auto system = system_waiter();
    wait_for_install(start, *system);
    // The web view's data lies directly inside the update folder, as read_splash_start lays it
    // out, so its parent is the folder to clear.
    forget_update_copies(start.webview_data.parent_path());
    // The exit is posted because this is not the main thread.
    gtk::App::post_to_main([&app] { app.exit(0); });
  }).detach();
  return {};
}

gtk::ShellConfig shell_config(const app_config::Context& context,
                              std::filesystem::path data_folder) {
  return {
      .app_version = context.config.version,
      .windows = context.config.windows,
      .csp = context.config.csp,
      .assets = context.assets,
      .acl = context.acl,
      .local_origins = app_config::local_origins(context.config),
      .data_folder = std::move(data_folder),
      .developer_tools = app_config::developer_tools(),
  };
}

}  // namespace qv::desktop_shell
