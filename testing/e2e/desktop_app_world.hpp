#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_vpn_world.hpp"
#include "qv/desktop_session/desktop_session.hpp"
#include "qv/desktop_session/glib_thread.hpp"
#include "qv/desktop_session/screen_ring.hpp"
#include "qv/desktop_session/status_notifier_watcher.hpp"
#include "qv/desktop_session/x_display.hpp"
#include "qv/notification_server/notification_server.hpp"

// The whole desktop app in a service world: the user of DesktopVpnWorld gets a desktop session
// (Xvfb, its session bus with gnome-keyring holding the sign-in token, a panel's
// StatusNotifierWatcher, a notification server, the recording browser as its default browser,
// the bundle's app as the handler of "vpnapp" links), and the real tunnel-extension allows only
// the app's executable.
namespace qv::e2e {

class DesktopAppWorld : public DesktopVpnWorld {
 protected:
  // The bundle's executable, the one the extension allows unless a test names another.
  static std::filesystem::path bundle_executable();

  void SetUp() override;
  void TearDown() override;
  void prepare_user() override;

  // Starts the bundle's app with `arguments` as the user in the session, logging each page
  // command it dispatches and no colours, with `environment` ("NAME=value") added; an exception
  // (a test failure) when it cannot start.
  world::Process& start_desktop_app(const std::vector<std::string>& arguments = {},
                                    const std::vector<std::string>& environment = {});
  // Starts `argv` (a host of the app) as the user in the session, driven over its standard
  // input and output, logging as the app does.
  world::Conversation& start_driven(const std::vector<std::string>& argv);
  // Starts the app's own builder in the ui host's real window, as the user, and waits until
  // its page answers (a fatal failure otherwise). `host_options` go before the host's own
  // (--device-watch-pause 3); `environment` ("NAME=value") is added to the host's.
  void start_hosted_app(const std::vector<std::string>& host_options = {},
                        const std::vector<std::string>& environment = {});
  // Runs `body` in the driven app's page (an async function's body) and gives its answer line,
  // or {"error": ...} when none came within `bound`.
  Json eval(std::string_view body, std::chrono::seconds bound = std::chrono::seconds(60));
  // A page command through the bridge, as the front-end sends it: [status, answer].
  Json page_command(std::string_view name, const Json& args,
                    std::chrono::seconds bound = std::chrono::seconds(60));
  // The answer of a page command that the app answered 200; null (and a test failure)
  // otherwise.
  Json answered(std::string_view name, const Json& args = Json::object(),
                std::chrono::seconds bound = std::chrono::seconds(60));
  // Sends a page command as answered does but without waiting (a command that waits for the
  // user); answered_later(the number it gives) then waits for the answer as answered does.
  int start_page_command(std::string_view name, const Json& args = Json::object());
  Json answered_later(int started, std::chrono::seconds bound = std::chrono::seconds(60));
  // Waits until the app's log has a line containing `text` (true) or `bound` passes.
  bool wait_for_log(std::string_view text, std::chrono::milliseconds bound) const;
  // What the app logged so far.
  std::string app_log() const;

  // Waits for the shown top-level window titled `title`.
  std::optional<desktop_session::TopLevel> wait_for_window(std::string_view title,
                                                           std::chrono::milliseconds bound) const;

  // Signs in at the service's account side with a password from `device` (the user is seeded
  // first), as the app does, and keeps the minted session where the app restores it from.
  void seed_minted_session(std::string_view email, std::string_view password,
                           std::string_view device = "desktop-test-device");

  // The session's screen as it shows now (a test failure when it cannot be read).
  std::optional<desktop_session::Screenshot> screen() const;
  // Waits until a ring of `colour` shows (at least `pixels` of it) and gives where.
  std::optional<desktop_session::RingSighting> wait_for_ring(desktop_session::Rgb colour,
                                                             int radius, int pixels,
                                                             std::chrono::milliseconds bound) const;
  // A real pointer click (xdotool, as the user) at a point of the session's screen.
  void click_at(desktop_session::Point point) const;

  // The home screen's connect button: its ring, 150 pixels across and 4 wide (about 1,800
  // pixels), orange while disconnected and green while connected.
  static constexpr desktop_session::Rgb kConnectOrange{250, 125, 41};
  static constexpr desktop_session::Rgb kConnectGreen{16, 185, 129};
  static constexpr int kConnectRadius = 75;
  static constexpr int kConnectPixels = 1200;
  // Waits for the app's window and its orange connect button, and clicks it; gives the
  // button's centre (a fatal failure when the button does not show).
  void press_connect(desktop_session::Point& centre);
  // How many pixels of `colour` the connect button's ring around `centre` shows, once it shows
  // kConnectPixels of them (else the last count after `bound`).
  int connect_ring_turns(desktop_session::Rgb colour, desktop_session::Point centre,
                         std::chrono::seconds bound) const;

  // The executable start_desktop_app starts; a test may start another bundle's.
  std::filesystem::path app_executable_ = bundle_executable();
  // The executable the extension allows; a test may set it before SetUp.
  std::filesystem::path allowed_executable_ = bundle_executable();
  // Whether the session has an accessibility bus (its programs' text readable through
  // session_->accessible_text()); a test may set it before SetUp.
  bool accessibility_ = false;
  // The ui host around the app's builder that start_hosted_app runs; a test may set it.
  std::filesystem::path hosted_executable_ = QV_DESKTOP_UI_HOST;

  std::unique_ptr<desktop_session::DesktopSession> session_;
  std::unique_ptr<desktop_session::GlibThread> bus_thread_;
  std::unique_ptr<desktop_session::StatusNotifierWatcher> watcher_;
  std::unique_ptr<notification_server::NotificationServer> notifications_;
  std::unique_ptr<world::Process> desktop_app_;
  std::unique_ptr<world::Conversation> driven_;
  int next_eval_ = 1;
  int next_command_ = 1;

 private:
  // The answer in a page command's answer line (a test failure unless it is 200); null otherwise.
  Json answer_of(std::string_view name, const Json& line) const;
};

}  // namespace qv::e2e
