/*
 * Turns menu clicks and core events into VPN operations and menu updates. A click starts a task
 * through spawn, which awaits the VPN; results and events are written into the Tray under its
 * lock, and refresh_menu then queues a rebuild to the main thread. The last heard state is also
 * kept apart from the Tray, under its own lock, so the toggle can decide without one. The object
 * must be owned by a shared_ptr, because tasks and queued work hold on to it.
 */
#include "qv/desktop_menu/desktop_session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "qv/base/log.hpp"
#include "qv/desktop_menu/tray_texts.hpp"
#include "qv/ipc/event.hpp"
#include "qv/json/codec.hpp"

namespace qv::desktop_menu {
namespace {

constexpr std::string_view kLog = "qv_desktop_menu";
namespace ts = ipc::tunnel_state;

bool wants_disconnect(const std::optional<ipc::TunnelState>& state) {
  // With no state heard yet, a click on the toggle means connect. Blocked counts as something to
  // disconnect from.
  if (!state) return false;
  return std::holds_alternative<ts::Connecting>(*state) ||
         std::holds_alternative<ts::Connected>(*state) ||
         std::holds_alternative<ts::Reconnecting>(*state) ||
         std::holds_alternative<ts::Blocked>(*state);
}

// Whether the settings object of a "settings_changed" event names the kill switch.
bool names_kill_switch(std::string_view payload) {
  // Looks for the key and not for its value: {"settings":{"kill_switch":false}} gives true. A
  // missing key or a value that is not a bool gives false, and on_service_event then stores the
  // switch as unknown.
  auto value = json::parse(payload);
  if (!value || value->kind() != json::Value::Kind::Object) return false;
  for (const auto& [key, member] : value->as_object()) {
    if (key != "settings" || member.kind() != json::Value::Kind::Object) continue;
    for (const auto& [name, setting] : member.as_object()) {
      if (name == "kill_switch" && setting.kind() == json::Value::Kind::Bool) return true;
    }
  }
  return false;
}

// Keeps the menu bar alive until `work` ends.
asio::awaitable<void> keep_alive(std::shared_ptr<MenuBar> self, asio::awaitable<void> work) {
  co_await std::move(work);
  self.reset();
}

}  // namespace

MenuBar::MenuBar(desktop_vpn::Vpn vpn, MenuBarHost& host, asio::any_io_executor tasks,
                 std::shared_ptr<Tray> tray)
    : vpn_(std::move(vpn)), host_(host), tasks_(std::move(tasks)), tray_(std::move(tray)) {}

std::optional<std::vector<webview::MenuItem>> MenuBar::build_menu() {
  if (!tray_) return std::nullopt;
  // The account's own locks are taken before the tray lock, never inside it.
  const MenuFacts facts{.signed_in = host_.signed_in(), .updater_started = host_.updater_started()};
  return tray_->with_state(
      [&](TrayState& state) { return desktop_menu::build_menu(state, facts); });
}

void MenuBar::refresh_menu() {
  if (!tray_) return;
  // The menu is built when the main thread gets to it, so it shows the state of that moment. Call
  // this only after with_state has returned: build_menu takes the same lock, which is not
  // recursive.
  host_.on_main([self = shared_from_this()] {
    if (auto menu = self->build_menu()) self->host_.install_menu(std::move(*menu));
  });
}

void MenuBar::spawn(asio::awaitable<void> work) {
  // The work is a member coroutine with a plain `this`, so keep_alive holds the shared_ptr beside
  // it. An exception from the work is dropped by detached.
  asio::co_spawn(tasks_, keep_alive(shared_from_this(), std::move(work)), asio::detached);
}

void MenuBar::handle_menu_click(std::string_view id) {
  if (id == "open") {
    base::log::info(kLog, "menu bar: open");
    host_.open_main_window();
  } else if (id == "quit") {
    base::log::info(kLog, "menu bar: quit");
    host_.exit(0);
  } else if (id == "toggle") {
    // Decided at the click and passed on as a value, so a state that arrives before the task runs
    // does not reverse what the user asked for.
    const bool connect = !wants_disconnect(heard());
    base::log::info(kLog, "menu bar: {}", connect ? "connect" : "disconnect");
    spawn(menu_toggle(connect));
  } else if (id == "settings") {
    base::log::info(kLog, "menu bar: settings");
    {
      // The page is stored before the window opens and also emitted below: a page that is not
      // listening yet can fetch it with take_page. The lock ends before the host is called.
      std::lock_guard lock(page_mutex_);
      pending_page_ = "settings";
    }
    host_.open_main_window();
    host_.emit("menu-open-page", "\"settings\"");
  } else if (id == "kill-switch") {
    // An unknown switch, or no tray, counts as off, so the click turns it on.
    const bool on =
        tray_ && tray_->with_state([](TrayState& s) { return s.kill_switch; }).value_or(false);
    const bool enable = !on;
    base::log::info(kLog, "menu bar: kill switch {}", enable ? "on" : "off");
    spawn(menu_set_kill_switch(enable));
  } else if (id == "check-updates") {
    host_.check_for_updates();
  } else if (id.starts_with("location:") || id.starts_with("all:")) {
    // Cuts after the first colon: in "location:de" it is at 8, so the id starts at 9 and is "de";
    // "all:de" gives the same. The string is an own copy, since the task can outlive the view.
    std::string location(id.substr(id.find(':') + 1));
    base::log::info(kLog, "menu bar: location {}", location);
    spawn(menu_connect_location(std::move(location)));
  }
}

asio::awaitable<void> MenuBar::menu_toggle(bool connect) {
  if (!connect) {
    co_await vpn_.disconnect();
    co_return;
  }
  // Connecting needs a token, so without one the user is sent to the window; disconnecting above
  // does not ask for it.
  if (!host_.has_token()) {
    host_.open_main_window();
    co_return;
  }
  const bool started = co_await vpn_.reconnect();
  if (!started) host_.open_main_window();
}

asio::awaitable<void> MenuBar::menu_connect_location(std::string id) {
  bool started = false;
  // A missing token and a refused connect both leave started false and end in the same warning and
  // window. The id is passed without a move because the warning still needs it after the wait.
  if (host_.has_token()) started = co_await vpn_.connect(id);
  if (!started) {
    base::log::warn(kLog, "menu bar: connecting to {} did not start", id);
    host_.open_main_window();
  }
  note_last_location();
  refresh_menu();
}

asio::awaitable<void> MenuBar::menu_set_kill_switch(bool enabled) {
  const bool changed = co_await vpn_.set_kill_switch(enabled);
  if (!changed) base::log::warn(kLog, "menu bar: the kill switch was not changed");
  // Read back instead of assumed, so the menu shows the real setting even when the change failed.
  const bool now = co_await vpn_.kill_switch();
  set_kill_switch_state(now);
}

asio::awaitable<void> MenuBar::heard_at_ready() {
  auto state = co_await vpn_.state();
  // An event may have arrived during the wait above; it is kept, because the state read here could
  // be older.
  if (!heard()) apply_heard_state(state);
  note_last_location();
  // Refreshed now so the menu need not wait for the kill switch, whose arrival refreshes it again.
  refresh_menu();
  const bool kill_switch = co_await vpn_.kill_switch();
  set_kill_switch_state(kill_switch);
}

void MenuBar::note_last_location() {
  auto last = vpn_.last_location();
  // Without a last location the one already in the tray stays.
  if (last && tray_) tray_->with_state([&](TrayState& s) { s.last_location = std::move(*last); });
}

void MenuBar::set_kill_switch_state(std::optional<bool> enabled) {
  if (tray_) tray_->with_state([&](TrayState& s) { s.kill_switch = enabled; });
  refresh_menu();
}

void MenuBar::apply_heard_state(const ipc::TunnelState& state) {
  if (tray_) {
    tray_->with_state([&](TrayState& s) {
      const auto* connected = std::get_if<ts::Connected>(&state);
      // A location outside the catalogue is not added to the recent list or saved, but the state
      // itself is still stored below.
      if (connected != nullptr && known_location(connected->info.location)) {
        s.recent = push_recent(s.recent, connected->info.location);
        s.last_location = connected->info.location;
        // Saved while the tray lock is held, so files are written in the same order as the lists
        // change.
        tray_->save_locations(s);
      }
      s.state = state;
    });
  }
  refresh_menu();
  // Taken only after the tray lock is released, so the two are not nested here. Without a tray the
  // state is still remembered for the toggle.
  std::lock_guard lock(heard_mutex_);
  heard_ = state;
}

void MenuBar::on_service_event(std::string_view payload) {
  auto event = json::from_text<ipc::Event>(payload);
  // Text that is not a known event is ignored and leaves the menu as it is.
  if (!event) return;
  if (const auto* changed = std::get_if<ipc::event::StateChanged>(&*event)) {
    apply_heard_state(changed->state);
  } else if (const auto* settings = std::get_if<ipc::event::SettingsChanged>(&*event)) {
    set_kill_switch_state(names_kill_switch(payload) ? std::optional(settings->settings.kill_switch)
                                                     : std::nullopt);
  }
}

std::optional<ipc::TunnelState> MenuBar::heard() const {
  std::lock_guard lock(heard_mutex_);
  return heard_;
}

std::optional<std::string> MenuBar::take_page() {
  std::lock_guard lock(page_mutex_);
  // Hands a page out once: a second call gives nothing until settings is clicked again.
  return std::exchange(pending_page_, std::nullopt);
}

void MenuBar::set_menu_locations(std::vector<std::string> favorites,
                                 const std::vector<std::string>& recent) {
  if (!tray_) return;
  tray_->with_state([&](TrayState& s) {
    // The stored list is read and replaced under one lock, so a location added by a state event in
    // between cannot be lost.
    auto merged = merge_menu_locations(std::move(favorites), recent, s.recent);
    s.favorites = std::move(merged.favorites);
    s.recent = std::move(merged.recent);
    tray_->save_locations(s);
  });
  refresh_menu();
}

void MenuBar::set_language(std::string language) {
  if (!tray_) return;
  tray_->with_state([&](TrayState& s) { s.language = std::move(language); });
  refresh_menu();
}

}  // namespace qv::desktop_menu
