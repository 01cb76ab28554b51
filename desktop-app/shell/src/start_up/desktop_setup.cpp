/*
 * Brings up the desktop side of the app once the toolkit is ready: the account and its device
 * watch, the in-app messages, the menu bar with its tray icon, the autostart default, the event
 * listeners and the speed test state. setup_desktop runs these in a fixed order, because the later
 * steps read what earlier ones stored in the shell. Longer work is spawned on the shell's run
 * time, and callbacks into the menu bar hold weak pointers.
 */
#include "qv/desktop_shell/desktop_setup.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <system_error>

#include "qv/account/device_watch.hpp"
#include "qv/account/restore.hpp"
#include "qv/account/sign_in_links.hpp"
#include "qv/base/log.hpp"
#include "qv/brand/brand.hpp"
#include "qv/desktop_link/link.hpp"
#include "qv/desktop_menu/autostart.hpp"
#include "qv/desktop_shell/account_state.hpp"
#include "qv/desktop_shell/failure_policy.hpp"
#include "qv/desktop_shell/language.hpp"
#include "qv/desktop_shell/messages_host.hpp"
#include "qv/desktop_shell/settings_migrate.hpp"
#include "qv/desktop_shell/shell_host.hpp"
#include "qv/speed_test/state.hpp"

namespace qv::desktop_shell {
namespace {

namespace gtk = webview::gtk;
constexpr std::string_view kSetupLog = "qv_desktop";
constexpr std::string_view kAppIconName = "com.bransk.quorvel.direct";

// The account state with the session kept from the last run, when this session has a keychain.
void make_account_state(Shell& shell) {
  // On failure the shell is left without an account, a case that start_device_watch and
  // listen_for_links test for.
  auto account = make_account(shell);
  if (!account) {
    base::log::warn(kSetupLog, "the account is not available: {}", account.error());
    return;
  }
  // The loop has not started: the restore runs on the run time and the set-up waits for it.
  auto restored = asio::co_spawn(shell.runtime().executor(),
                                 account::restore_kept_session(**account), asio::use_future);
  // Blocks this thread until the restore ends and rethrows whatever it threw. The run time's
  // workers must already be running, and this must not be called on one they need, or the wait
  // could stall. The shell gets the account afterwards, so the steps that follow see it with the
  // restore finished.
  if (restored.get()) base::log::info(kSetupLog, "the kept session was restored");
  shell.manage_account(std::move(*account));
}

// The host, the account and the watch live in this coroutine's frame, so they last until the run
// ends. The account's shared pointer is taken by value for the same reason.
asio::awaitable<void> watch_device(Shell& shell, std::shared_ptr<account::Account> account,
                                   base::CancelToken stop) {
  ShellHost host(shell);
  account::DeviceWatch::Periods periods;
  periods.pause = shell.options().device_watch_pause;
  account::DeviceWatch watch(host, *account, periods);
  co_await watch.run(std::move(stop));
}

// The device watch for the app's life, when there is an account.
void start_device_watch(Shell& shell) {
  auto account = shell.account();
  if (!account) return;
  spawn_task(shell.runtime().executor(),
             watch_device(shell, std::move(account), shell.runtime().stopping()));
}

}  // namespace

// Builds the parts in the order of their needs: the bar takes the host and the tray, and the
// model's click handler reaches the bar. The state owns the host and the model, so their callbacks
// hold it weakly; a shared pointer there would form a cycle and the state would never be freed.
std::shared_ptr<MenuBarState> make_menu_bar(Shell& shell) {
  auto state = std::make_shared<MenuBarState>();
  std::optional<std::filesystem::path> file;
  desktop_menu::MenuLocations locations;
  // Without a data folder the tray gets no file and default locations.
  if (shell.data_folder()) {
    file = *shell.data_folder() / desktop_menu::kMenuLocationsFile;
    locations = desktop_menu::read_menu_locations(*file);
  }
  state->tray = std::make_shared<desktop_menu::Tray>(file, app_language(chosen_language(shell)),
                                                     std::move(locations));
  std::weak_ptr<MenuBarState> weak = state;
  state->host =
      std::make_unique<ShellMenuBarHost>(shell, [weak](std::vector<webview::MenuItem> menu) {
        auto held = weak.lock();
        // A menu that arrives before create_icon has set the icon is dropped; create_icon builds
        // the first menu itself. An icon also implies a model, since the model is made earlier.
        if (!held || !held->icon) return;
        held->model->replace(std::move(menu));
        held->icon->refresh();
      });
  state->bar = std::make_shared<desktop_menu::MenuBar>(shell.vpn(), *state->host,
                                                       shell.runtime().executor(), state->tray);
  state->model = std::make_unique<webview::MenuModel>([weak](std::string_view id) {
    if (auto held = weak.lock()) held->bar->handle_menu_click(id);
  });
  return state;
}

namespace {

void create_icon(MenuBarState& state) {
  // The model is filled before the icon is made from it. If no menu could be built, the icon
  // starts with the model as it stands.
  auto menu = state.bar->build_menu();
  if (menu) state.model->replace(std::move(*menu));
  state.icon = std::make_unique<gtk::Tray>(std::string(kTrayId), tray_icon(own_executable()),
                                           std::string(desktop_menu::kProductName), *state.model);
}

void listen(gtk::App& app, const std::shared_ptr<desktop_menu::MenuBar>& bar) {
  // The listeners do not keep the bar alive; once it is gone, their events are ignored.
  std::weak_ptr<desktop_menu::MenuBar> weak = bar;
  app.events().listen_app(desktop_link::kServiceEvent, [weak](const json::Json& payload) {
    if (auto held = weak.lock()) held->on_service_event(payload.dump());
  });
  for (std::string_view event : {"account-changed", "signed-out"}) {
    app.events().listen_app(event, [weak](const json::Json&) {
      if (auto held = weak.lock()) held->refresh_menu();
    });
  }
}

// Links of the app's scheme: those that arrive later, then those the app was started with.
void listen_for_links(Shell& shell, gtk::App& app) {
  auto account = shell.account();
  if (!account) return;
  // The host is shared by the listener and the launch task below, which both need it after this
  // function has returned.
  auto host = std::make_shared<ShellHost>(shell);
  const auto executor = shell.runtime().executor();
  app.events().listen_app(
      "deep-link://new-url", [host, account, executor](const json::Json& links) {
        spawn_task(executor, account::in_app::on_deep_links(host, account, executor, links.dump()));
      });
  if (app.launch_links().empty()) return;
  // The links and their helpers are passed as parameters, not captured: parameters are kept in the
  // coroutine's frame, while the lambda object itself is gone after this statement. The links are
  // handled in order, one finishing before the next begins.
  spawn_task(
      executor,
      [](std::shared_ptr<ShellHost> host, std::shared_ptr<account::Account> account,
         asio::any_io_executor executor, std::vector<std::string> links) -> asio::awaitable<void> {
        for (auto& link : links) {
          co_await account::in_app::handle_link(host, account, executor, std::move(link));
        }
      }(host, account, executor, app.launch_links()));
}

}  // namespace

std::optional<std::filesystem::path> own_executable() {
  std::error_code error;
  // The kernel's link names the running program whatever the working folder or first argument; if
  // it can't be read, there is no path.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

// Looks for the icon in a Resources folder beside the program's own folder: /opt/qv/bin/app gives
// /opt/qv/Resources. If the program's path is unknown or no regular file is there, it returns the
// icon's name instead of a path. The error code overload keeps a failed lookup from throwing.
std::string tray_icon(const std::optional<std::filesystem::path>& executable) {
  if (executable) {
    auto icon = executable->parent_path().parent_path() / "Resources" / kTrayIconFile;
    std::error_code error;
    if (std::filesystem::is_regular_file(icon, error)) return icon.string();
  }
  return std::string(kAppIconName);
}

// The account comes before the device watch and the link listener, which both do nothing without
// one. An unavailable account or message store is logged and the start goes on.
Result<void, std::string> setup_desktop(Shell& shell, gtk::App& app) {
  if (shell.data_folder()) finish_1x_move(*shell.data_folder());
  make_account_state(shell);
  start_device_watch(shell);
  if (auto loaded = setup_messages(shell); !loaded) {
    base::log::warn(kSetupLog, "the in-app messages are not available: {}", loaded.error());
  }
  auto menu_bar = make_menu_bar(shell);
  // The icon is created before the bar is handed to the shell, and the listeners are added later,
  // so a refresh they cause finds an icon to update.
  create_icon(*menu_bar);
  shell.manage_menu_bar(menu_bar);
  if (shell.data_folder()) {
    desktop_menu::decide_autostart_default(desktop_menu::system_login_items(), *shell.data_folder(),
                                           own_executable(), desktop_menu::install_prefix());
  }
  listen(app, menu_bar->bar);
  listen_for_links(shell, app);
  shell.manage_speed_test(std::make_shared<speed_test::SpeedTestState>());
  return {};
}

}  // namespace qv::desktop_shell
