#pragma once

// What the menu bar does: clicks, the state it heard (`Heard`), the page the window should
// open (`PendingPage`), the state read once the app is ready and the "service-event" listener.
// Clicks and listeners run on the main thread and only start tasks; the VPN operations are
// awaited in those tasks, never under a lock.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/desktop_menu/tray.hpp"
#include "qv/desktop_vpn/hooks.hpp"
#include "qv/ipc/connection_state.hpp"
#include "qv/webview/menu_model.hpp"

namespace qv::desktop_menu {

// The app around the menu bar.
class MenuBarHost {
 public:
  virtual ~MenuBarHost() = default;
  // Whether the account holds a session (its profile yields a user).
  virtual bool signed_in() = 0;
  // Whether the account holds a current sign-in token.
  virtual bool has_token() = 0;
  virtual bool updater_started() = 0;
  virtual void open_main_window() = 0;
  virtual void exit(int code) = 0;
  // Emits an event to the window; failures are dropped.
  virtual void emit(std::string_view event, std::string_view payload) = 0;
  virtual void check_for_updates() = 0;
  // Queues work to the main thread; a failure to queue is ignored.
  virtual void on_main(std::function<void()> work) = 0;
  // On the main thread: gives the icon "main" its new menu; dropped when there is no icon.
  virtual void install_menu(std::vector<webview::MenuItem> menu) = 0;
};

class MenuBar : public std::enable_shared_from_this<MenuBar> {
 public:
  // `tray` is null when the menu bar was not created: menu updates do nothing then.
  MenuBar(desktop_vpn::Vpn vpn, MenuBarHost& host, asio::any_io_executor tasks,
          std::shared_ptr<Tray> tray);

  // The whole menu from `Tray`; none without a tray.
  std::optional<std::vector<webview::MenuItem>> build_menu();
  // Queues a build and its installation to the main thread.
  void refresh_menu();

  void handle_menu_click(std::string_view id);

  // Reads the state, the last location and the kill switch once the app is ready.
  asio::awaitable<void> heard_at_ready();
  void apply_heard_state(const ipc::TunnelState& state);
  // Listener of "service-event": the JSON text of an event of the core.
  void on_service_event(std::string_view payload);

  std::optional<ipc::TunnelState> heard() const;

  // The commands of the window.
  std::optional<std::string> take_page();
  void set_menu_locations(std::vector<std::string> favorites,
                          const std::vector<std::string>& recent);
  void set_language(std::string language);

  asio::awaitable<void> menu_toggle(bool connect);
  asio::awaitable<void> menu_connect_location(std::string id);
  asio::awaitable<void> menu_set_kill_switch(bool enabled);

 private:
  void spawn(asio::awaitable<void> work);
  void note_last_location();
  void set_kill_switch_state(std::optional<bool> enabled);

  desktop_vpn::Vpn vpn_;
  MenuBarHost& host_;
  asio::any_io_executor tasks_;
  std::shared_ptr<Tray> tray_;

  mutable std::mutex heard_mutex_;  // "heard lock"
  std::optional<ipc::TunnelState> heard_;

  std::mutex page_mutex_;  // "page lock"
  std::optional<std::string> pending_page_;
};

}  // namespace qv::desktop_menu
