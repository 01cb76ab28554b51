// The account and the VPN side of the whole desktop app together: the app's own builder in the
// ui host's real window, driven through its page, read and clicked through its menu-bar icon,
// against the real tunnel-extension and the local service's account side.

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "desktop_tray_world.hpp"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using desktop_session::TrayEntry;
using desktop_session::TrayHost;

constexpr std::string_view kConnectPaths[] = {"/v2/vpn/connect", "/vpn/connect"};
constexpr std::string_view kDeviceStatus = "/api/mobile/device/status";

bool enabled(const TrayEntry& entry) {
  return entry.enabled;
}
bool disabled(const TrayEntry& entry) {
  return !entry.enabled;
}

class DesktopAccountTrayTest : public DesktopTrayWorld {
 protected:
  // The hosted app's process is the one the extension must allow.
  DesktopAccountTrayTest() { allowed_executable_ = QV_DESKTOP_UI_HOST; }

  // The user's kept token as the native layer reads it ("" when there is none).
  std::string kept_token() {
    auto read = world_->machine().run(user_.command({QV_KEYCHAIN_SEED, "read"}));
    EXPECT_TRUE(read.has_value() && read->status == 0) << (read ? read->text : read.error());
    if (!read || !read->text.starts_with("token ")) return {};
    std::string token = read->text.substr(6);
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    return token;
  }

  // The status of a device-status request made with `token` from the machine.
  int device_status_with(std::string_view token) {
    const auto answered = in_machine(
        {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
         world_->service().ca_file().native(), "-H", fmt::format("Authorization: Bearer {}", token),
         fmt::format("https://{}{}", world::ServiceWorld::kServiceHostNames[0], kDeviceStatus)});
    return answered.status == 0 ? std::atoi(answered.text.c_str()) : -1;
  }

  // The bearers the service saw on VPN connect calls.
  std::vector<std::string> connect_bearers() const {
    std::vector<std::string> bearers;
    for (const auto& request : world_->service().requests()) {
      const bool connect = request.path == kConnectPaths[0] || request.path == kConnectPaths[1];
      const auto header = request.headers.find("authorization");
      if (connect && header != request.headers.end()) bearers.push_back(header->second);
    }
    return bearers;
  }

  std::size_t device_checks() const {
    std::size_t count = 0;
    for (const auto& request : world_->service().requests()) count += request.path == kDeviceStatus;
    return count;
  }
};

// The token's way: signed in by e-mail code through the app's account code, the kept item is
// the token the native layer hands over; vpn_connect brings the tunnel up with it (the
// extension keeps its copy, the service sees it as the connect call's bearer). The kill switch
// set from the page reaches the menu's check entry, off and on, and the configuration follows.
// The sign-out takes the token everywhere: the extension's copy, the user's item and the
// service's session; a connect with the old token is refused with sign_in_refused.
TEST_F(DesktopAccountTrayTest, TheSignInTokenTravelsToTheExtensionAndDiesWithTheSignOut) {
  ASSERT_NO_FATAL_FAILURE(seed_token(""));
  ASSERT_NO_FATAL_FAILURE(start_hosted_app());
  auto tray = attach_tray();
  ASSERT_NE(tray, nullptr);
  EXPECT_TRUE(entry_becomes(*tray, "Location", disabled)) << "signed out";

  const Json started = answered("auth_email_start", {{"email", kEmail}, {"language", "en"}});
  const std::string flow = started.value("flowId", "");
  ASSERT_FALSE(flow.empty()) << started.dump();
  const auto code = world_->service().mailbox_code(std::string(kEmail));
  ASSERT_TRUE(code.has_value());
  answered("auth_email_verify", {{"flowId", flow}, {"code", *code}});
  EXPECT_TRUE(entry_becomes(*tray, "Location", enabled)) << "signed in";
  const std::string token = kept_token();
  ASSERT_FALSE(token.empty()) << "the sign-in kept no token";

  world_->service().clear_requests();
  const Json connected = answered("vpn_connect", {{"location", "paris"}}, 150s);
  EXPECT_EQ(connected.value("type", ""), "connected") << connected.dump() << logs();
  EXPECT_TRUE(status_reads(*tray, "Connected: Paris"));
  EXPECT_TRUE(system_keychain_has_token()) << logs();
  EXPECT_THAT(connect_bearers(), ::testing::Contains("Bearer " + token));

  // A change made from the window reaches the tray only as the core's "settings_changed" that
  // the app's link passes on.
  for (const bool on : {false, true}) {
    const Json settings = answered("set_kill_switch", {{"enabled", on}});
    EXPECT_EQ(settings.value("kill_switch", !on), on) << settings.dump();
    EXPECT_TRUE(entry_becomes(*tray, "Kill Switch", [&](const TrayEntry& entry) {
      return entry.enabled && entry.checked() == on;
    }));
    EXPECT_TRUE(eventually([&] { return armed() == Armed{on, on}; }, kBound)) << app_log();
  }

  EXPECT_EQ(answered("sign_out", Json::object(), 90s), Json()) << app_log();
  EXPECT_TRUE(entry_becomes(*tray, "Location", disabled)) << "signed out";
  EXPECT_TRUE(status_reads(*tray, "Disconnected"));
  EXPECT_TRUE(eventually([&] { return !system_keychain_has_token(); }, 30s)) << logs();
  EXPECT_EQ(kept_token(), "");
  EXPECT_EQ(device_status_with(token), 401) << "the service still takes the old session";

  // The old token, put back where the native layer reads it, is refused by the service.
  ASSERT_NO_FATAL_FAILURE(seed_token(token));
  const Json refused = page_command("vpn_connect", {{"location", "paris"}}, 150s);
  EXPECT_THAT(refused.dump(), ::testing::HasSubstr("sign_in_refused")) << app_log() << logs();
  EXPECT_TRUE(eventually([&] { return service_status() == netext::VpnStatus::Disconnected; }, 30s))
      << logs();
}

// The app signed in with the minted session signs out on its own: the device removed at the
// service is noticed by the first device check after it (the watch's pause shortened to 2 s)
// with "device_removed", and a session the service refused at account_refresh ends with
// "session_ended". Each time the location entries are disabled.
TEST_F(DesktopAccountTrayTest, ARemovedDeviceAndARefusedRefreshEachSignTheAppOut) {
  ASSERT_NO_FATAL_FAILURE(start_hosted_app({"--device-watch-pause", "2"}));
  auto tray = attach_tray();
  ASSERT_NE(tray, nullptr);
  EXPECT_TRUE(entry_becomes(*tray, "Location", enabled)) << "signed in";
  ASSERT_TRUE(eventually([&] { return device_checks() >= 2; }, kBound)) << "the watch runs";

  ASSERT_TRUE(world_->service().remove_device(std::string(kEmail), std::string(kDevice)));
  const std::size_t before = device_checks();
  EXPECT_TRUE(entry_becomes(*tray, "Location", disabled)) << app_log();
  EXPECT_EQ(answered("account_sign_out_reason"), Json("device_removed"));
  // The check that saw the removal was the first after it, and a signed-out app checks no more.
  EXPECT_LE(device_checks(), before + 1);
  std::this_thread::sleep_for(5s);
  EXPECT_LE(device_checks(), before + 1) << "checks went on after the sign-out";

  answered("auth_password", {{"email", kEmail}, {"password", kPassword}});
  EXPECT_TRUE(entry_becomes(*tray, "Location", enabled)) << "signed in again";
  world_->service().revoke_sessions(std::string(kEmail));
  const Json refreshed = page_command("account_refresh", Json::object());
  EXPECT_TRUE(entry_becomes(*tray, "Location", disabled)) << refreshed.dump() << "\n" << app_log();
  EXPECT_EQ(answered("account_sign_out_reason"), Json("session_ended"));
}

}  // namespace
}  // namespace qv::e2e
