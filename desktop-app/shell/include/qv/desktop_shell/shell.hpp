#pragma once

// What the desktop app's parts share for the life of the process: the run time, the clocks,
// the data folder, the VPN side's handle, the managed states the commands look up, and the
// main window's bookkeeping. Made once by the program entry (or a test program) before the
// app is built.

#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "qv/account/device_info.hpp"
#include "qv/base/clock.hpp"
#include "qv/browser_protection/native.hpp"
#include "qv/desktop_shell/runtime.hpp"
#include "qv/desktop_vpn/hooks.hpp"
#include "qv/desktop_vpn/setup_link.hpp"
#include "qv/keychain/user_keychain.hpp"
#include "qv/webview/gtk/app.hpp"

namespace qv::native_vpn {
class ServiceNativeVpn;
}

namespace qv::account {
class Account;
}

namespace qv::browser_protection {
class BrowserProtection;
}

namespace qv::speed_test {
class SpeedTestState;
}

namespace qv::messages {
class Messages;
class Host;
}  // namespace qv::messages

namespace qv::desktop_shell {

struct MenuBarState;

struct ShellOptions {
  // The system VPN service's socket.
  std::filesystem::path vpn_socket;
  // The app's data folder; none: state in memory only.
  std::optional<std::filesystem::path> data_folder;
  // Opens an address with the desktop's default handler.
  webview::gtk::OpenUrl open_url;
  // Whether the session started the app as a login item.
  std::function<bool()> launched_at_login;
  // From the end of one device check to the next; test hosts shorten it.
  std::chrono::seconds device_watch_pause{60};
  // The browser protection's native control; incomplete: no browser protection.
  browser_protection::ProtectionNative safari{};
};

class Shell {
 public:
  // The options of this user's session: the default VPN socket, the link's data folder, the
  // desktop's opener and login-launch test, the browser protection's native control.
  static ShellOptions session_options();

  explicit Shell(ShellOptions options);
  // Activates the tunnel extension (this user's session's app) through the machine's service
  // manager once the VPN side is set up; before the set-up runs.
  void activate_extension();
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  Runtime& runtime() { return runtime_; }
  base::Clock& clock() { return clock_; }
  base::WallClock& wall_clock() { return wall_clock_; }
  const account::DeviceFactsSource& device_facts() const { return device_facts_; }
  // The user's keychain; none when the session has no home for it.
  keychain::UserKeychain* keychain() { return keychain_ ? &*keychain_ : nullptr; }
  const std::optional<std::filesystem::path>& data_folder() const { return data_folder_; }
  const ShellOptions& options() const { return options_; }

  // The VPN side's handle; the link's set-up makes its link (a managed state).
  desktop_vpn::AppHandle& vpn_app() { return vpn_app_; }
  // The eight VPN operations of the desktop plugin.
  const desktop_vpn::Vpn& vpn() const { return vpn_; }

  // Managed states: none until their set-up ran. Set on the main thread before the commands
  // that read them; a task gets its own reference when it starts.
  std::shared_ptr<desktop_link::Link> link() const { return vpn_app_.link; }
  std::shared_ptr<account::Account> account() const { return account_; }
  void manage_account(std::shared_ptr<account::Account> account) { account_ = std::move(account); }

  // The browser protection (a managed state); none without its native control.
  std::shared_ptr<browser_protection::BrowserProtection> safari() const { return safari_; }

  // The menu bar (tray state, menu, icon); none until the desktop set-up made it.
  std::shared_ptr<MenuBarState> menu_bar() const { return menu_bar_; }
  void manage_menu_bar(std::shared_ptr<MenuBarState> state) { menu_bar_ = std::move(state); }

  // The speed test's state; none until the desktop set-up made it.
  std::shared_ptr<speed_test::SpeedTestState> speed_test() const { return speed_test_; }
  void manage_speed_test(std::shared_ptr<speed_test::SpeedTestState> state) {
    speed_test_ = std::move(state);
  }

  // The in-app messages; none until the desktop set-up loaded them.
  std::shared_ptr<messages::Messages> messages() const { return messages_; }
  void manage_messages(std::shared_ptr<messages::Messages> record) {
    messages_ = std::move(record);
  }
  // The messages' seam to the app, for the life of the shell.
  messages::Host& messages_host() { return *messages_host_; }

  // Set when the app exits or is asked to exit with a code.
  std::atomic<bool>& quitting() { return quitting_; }
  // Set once the app-update framework started (never in this build).
  std::atomic<bool>& updater_started() { return updater_started_; }

  // The app, set once by the desktop plugin's set-up before the loop runs. Its event hub serves
  // any thread; everything else of it, the main thread only.
  webview::gtk::App* app() const { return app_; }
  void set_app(webview::gtk::App* app) { app_ = app; }

  // Whether the app shows in the Dock (a flag and log lines here: there is no Dock).
  bool in_taskbar() const { return in_taskbar_.load(); }
  void set_in_taskbar(bool in) { in_taskbar_.store(in); }

 private:
  ShellOptions options_;
  base::SteadyClock clock_;
  base::SystemWallClock wall_clock_;
  account::SystemDeviceFacts device_facts_;
  // Stopped first by the destructor: no task outlives what follows.
  Runtime runtime_;
  std::optional<std::filesystem::path> data_folder_;
  std::optional<keychain::UserKeychain> keychain_;
  std::optional<asio::strand<asio::any_io_executor>> native_main_;
  std::shared_ptr<native_vpn::ServiceNativeVpn> native_;
  desktop_vpn::AppHandle vpn_app_;
  desktop_vpn::Vpn vpn_;
  std::shared_ptr<account::Account> account_;
  std::shared_ptr<browser_protection::BrowserProtection> safari_;
  std::shared_ptr<MenuBarState> menu_bar_;
  std::shared_ptr<speed_test::SpeedTestState> speed_test_;
  std::unique_ptr<messages::Host> messages_host_;
  std::shared_ptr<messages::Messages> messages_;
  std::atomic<bool> quitting_{false};
  std::atomic<bool> updater_started_{false};
  webview::gtk::App* app_ = nullptr;
  std::atomic<bool> in_taskbar_{false};
};

}  // namespace qv::desktop_shell
