// The desktop app's menu-bar icon as a panel shows it: the bundle's app in a desktop session
// under Xvfb, signed in with a session the local service minted, read and clicked through the
// tray host over the session bus, connecting through the real tunnel-extension.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "desktop_tray_world.hpp"

namespace qv::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop_session::TrayEntry;
using desktop_session::TrayHost;

class DesktopTrayTest : public DesktopTrayWorld {
 protected:
  // Whether the app's process ended, and its status.
  std::optional<int> wait_for_exit(world::Process& process, std::chrono::seconds bound) {
    if (!eventually([&] { return !process.running(); }, bound)) return std::nullopt;
    return process.stop();
  }
};

// One start of the app signed in: the status line starts as "…" and reads "Disconnected" once
// the app hears the extension; "Paris, France" from All locations connects through the real
// extension, the status reads "Connected: Paris" with both Paris entries checked, and "paris"
// leads the kept recent list; the kill-switch entry turns the switch off and on and the tunnel's
// configuration follows; "Settings…" opens the window whose page takes "settings"; closing the
// window keeps the icon, a second start brings the window back; Quit ends with status 0.
TEST_F(DesktopTrayTest, TheMenuBarConnectsFollowsTheServiceAndOpensTheWindow) {
  start_desktop_app({"--launched-at-login"});
  auto tray = attach_tray();
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->info().title, kTitle);
  EXPECT_THAT(tray->info().icon_name, ::testing::EndsWith(".png"));
  // The first build, before anything is heard, or already the heard state.
  const auto first = status_line(tray->menu());
  EXPECT_TRUE(first == "…" || first == "Disconnected") << tray->menu().describe();
  ASSERT_TRUE(status_reads(*tray, "Disconnected"));
  // Launched at login: no window.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(wait_for_window(kTitle, 1s).has_value()) << "a window opened at login";

  const auto menu = tray->menu();
  const auto* quit = menu.find("Quit Quorvel VPN");
  ASSERT_NE(quit, nullptr) << menu.describe();
  EXPECT_EQ(quit->shortcut, "Control+q");
  const auto* settings = menu.find("Settings…");
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->shortcut, "Control+comma");
  const auto* location = menu.find("Location");
  ASSERT_NE(location, nullptr);
  EXPECT_TRUE(location->enabled) << "signed in: locations can be picked";

  ASSERT_TRUE(tray->click({"Location", "All locations", "Paris, France"}).has_value());
  ASSERT_TRUE(status_reads(*tray, "Connected: Paris", 150s)) << app_log() << logs();
  EXPECT_EQ(wait_for_state("connected", 30s).value("type", ""), "connected");
  const auto connected = tray->menu();
  const auto* current = connected.at({"Location", "Paris"});
  ASSERT_NE(current, nullptr) << connected.describe();
  EXPECT_TRUE(current->checked());
  const auto* listed = connected.at({"Location", "All locations", "Paris, France"});
  ASSERT_NE(listed, nullptr);
  EXPECT_TRUE(listed->checked());
  const auto* other = connected.at({"Location", "All locations", "London, United Kingdom"});
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(other->checked());
  EXPECT_TRUE(eventually(
      [&] {
        const Json kept = Json::parse(read_text(menu_locations_file()), nullptr, false);
        return kept.is_object() && kept.value("recent", Json::array()).size() > 0 &&
               kept["recent"][0] == "paris";
      },
      30s))
      << read_text(menu_locations_file());

  // The kill-switch entry turns the switch off and on again: the check follows the core's
  // answer, and the tunnel's configuration is disarmed and armed again as the app sets it.
  for (const bool on : {false, true}) {
    ASSERT_TRUE(tray->click({"Kill Switch"}).has_value());
    EXPECT_TRUE(entry_becomes(*tray, "Kill Switch", [&](const TrayEntry& entry) {
      return entry.enabled && entry.checked() == on;
    })) << app_log();
    EXPECT_TRUE(eventually(
        [&] {
          return armed() == Armed{on, on};
        },
        kBound))
        << "kill switch " << on << "\n"
        << app_log();
    const auto core = request({{"type", "get_settings"}});
    ASSERT_TRUE(core.has_value()) << core.error();
    EXPECT_EQ((*core)["settings"].value("kill_switch", !on), on) << core->dump();
  }

  // "Settings…" opens the window, whose page finds "settings" waiting.
  ASSERT_TRUE(tray->click({"Settings…"}).has_value());
  const auto window = wait_for_window(kTitle, kBound);
  ASSERT_TRUE(window.has_value()) << app_log();
  EXPECT_TRUE(wait_for_log("menu bar: settings", 10s)) << app_log();
  EXPECT_TRUE(wait_for_log("menu_take_page", kBound)) << app_log();

  // Closing the window keeps the icon; a second start of the app brings the window back.
  auto display = desktop_session::XDisplay::open(session_->display());
  ASSERT_TRUE(display.has_value());
  display->request_close(window->id);
  EXPECT_TRUE(eventually([&] { return !display->find(kTitle).has_value(); }, 30s));
  EXPECT_TRUE(status_reads(*tray, "Connected: Paris", 5s)) << "the icon outlives the window";
  auto second = session_->start_program({bundle_executable().native()}, "desktop-app-2.log");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(wait_for_window(kTitle, kBound).has_value()) << app_log();
  EXPECT_TRUE(eventually([&] { return !(*second)->running(); }, 30s)) << "the second start stays";

  // Disconnecting from the menu disarms the tunnel's on-demand rules before the app quits.
  ASSERT_TRUE(tray->click({"Disconnect"}).has_value());
  EXPECT_TRUE(status_reads(*tray, "Disconnected", kBound)) << app_log();

  const auto quit_clicked = tray->click({"Quit Quorvel VPN"});
  ASSERT_TRUE(quit_clicked.has_value()) << quit_clicked.error();
  EXPECT_EQ(wait_for_exit(*desktop_app_, kExitBound), std::optional<int>(0)) << app_log();
}

// The app in a bundle under /opt (a private mount namespace) turns launch at login on once: the
// autostart entry names the installed executable, "autostart-decided" is written, and a second
// start after the user turned it off leaves it off.
TEST_F(DesktopTrayTest, AnInstalledBundleTurnsLaunchAtLoginOnOnce) {
  const fs::path installed = "/opt/quorvel-vpn/QuorvelVPN.app";
  const fs::path bundle = bundle_executable().parent_path().parent_path().parent_path();
  const auto entry = session_->config_home() / "autostart" / "com.bransk.quorvel.direct.desktop";
  auto start_installed = [&](std::string_view log) {
    // /opt is a tmpfs of the namespace's own, holding the build's bundle.
    const std::string script = fmt::format(
        "mount -t tmpfs qv-opt /opt && mkdir -p {0} && mount --bind {1} {0} && exec \"$@\"",
        installed.native(), bundle.native());
    std::vector<std::string> argv = {"unshare", "-m", "sh", "-c", script, "sh"};
    const auto app = session_->app_command({(installed / "Contents/MacOS/desktop-app").native()});
    argv.insert(argv.end(), app.begin(), app.end());
    auto started = world::Process::spawn(argv, session_->options().folder / log);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    return started ? std::move(*started) : nullptr;
  };

  auto first = start_installed("installed-1.log");
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(eventually([&] { return fs::exists(data_folder() / "autostart-decided"); }, 60s))
      << first->log();
  EXPECT_TRUE(eventually([&] { return fs::exists(entry); }, 10s)) << first->log();
  EXPECT_THAT(read_text(entry),
              ::testing::HasSubstr("Exec=\"" + (installed / "Contents/MacOS/desktop-app").native() +
                                   "\" --launched-at-login"));
  first->stop(10s);

  // The user turned it off; the decision was made once.
  fs::remove(entry);
  auto again = start_installed("installed-2.log");
  ASSERT_NE(again, nullptr);
  auto tray = attach_tray();
  ASSERT_NE(tray, nullptr);
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(fs::exists(entry)) << again->log();
  again->stop(10s);
}

}  // namespace
}  // namespace qv::e2e
