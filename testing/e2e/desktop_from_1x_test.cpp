// The first start of the bundle's app for a user of the app's 1.x generation, in a desktop
// session under Xvfb: what 1.x left (its defaults domain, its suite, its group file and its two
// keychain items) is carried over and removed once, and a second start repeats nothing.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_tray_world.hpp"

namespace qv::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop_session::TrayEntry;

constexpr std::string_view kDomain = "com.bransk.quorvel.direct";
constexpr std::string_view kSuite = "group.com.bransk.quorvel.direct.vpn";
constexpr std::string_view kLegacyService = "com.quorvel.direct.vpn";
constexpr std::string_view kAccessGroup = "Q4K2P8ZT3N.com.quorvel.direct.vpn";
constexpr std::string_view kInstallId = "0f0e0d0c-0b0a-4908-8706-050403020100";

// The 1.x app's own defaults: French, the kill switch on, a message state whose "reported"
// entries 1.x kept as "event:id", and keys the leftovers removal takes.
constexpr std::string_view kLegacyDomain = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>language</key><string>fr_FR</string>
<key>security.killSwitch</key><true/>
<key>lastSelectedLocation</key><string>paris</string>
<key>appMessages.state</key><string>{"dismissed":["m3"],"shown":["m1"],"notified":["m1"],"reported":["shown:m1"],"snoozed":{},"seenAt":{}}</string>
<key>appMessages.installId</key><string>0F0E0D0C-0B0A-4908-8706-050403020100</string>
<key>vpn.tunnel.gatewayIP</key><string>10.0.0.1</string>
<key>SystemExtensionApproved.tunnel</key><true/>
<key>NSWindow Frame SwiftUI.main</key><string>0 0 800 600</string>
</dict></plist>
)";
constexpr std::string_view kLegacySuite = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>SavedExcludedApps</key><string>[]</string>
<key>SplitTunnelConfigVersion</key><integer>2</integer>
</dict></plist>
)";

// What each step of the move logs once.
const std::vector<std::string_view> kOnceLines = {
    "1.x's sign-in carried over", "messages.json carried over from 1.x", "1.x's leftovers removed",
    "configuration(s) of 1.x cleaned up", "1.x's settings carried over"};

class DesktopFrom1xTest : public DesktopTrayWorld {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DesktopTrayWorld::SetUp());
    if (IsSkipped()) return;
    // A 1.x user: no 2.0 sign-in, 1.x's two items (its token one the service accepts).
    ASSERT_NO_FATAL_FAILURE(seed_token(""));
    ASSERT_EQ(keychain("put", "access_token", kSessionToken), "seeded");
    ASSERT_EQ(keychain("put", "refresh_token", "legacy-refresh-token"), "seeded");
    ASSERT_NO_FATAL_FAILURE(
        plant(session_->config_home() / fmt::format("{}.plist", kDomain), kLegacyDomain));
    ASSERT_NO_FATAL_FAILURE(
        plant(session_->config_home() / fmt::format("{}.plist", kSuite), kLegacySuite));
    ASSERT_NO_FATAL_FAILURE(plant(group_file(), "[]"));
  }

  // Runs the keychain seeder on one of 1.x's items as the user; its output line.
  std::string keychain(std::string_view verb, std::string_view account,
                       std::string_view secret = {}) {
    const auto argv =
        user_.command({QV_KEYCHAIN_SEED, std::string(verb), std::string(kLegacyService),
                       std::string(account), std::string(kAccessGroup)});
    auto ran = world_->machine().run(argv, std::string(secret) + "\n");
    EXPECT_TRUE(ran.has_value()) << ran.error();
    if (!ran) return {};
    auto text = ran->text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  fs::path group_file() const {
    return user_.home / "Library/Group Containers" / kSuite / "ExcludedApps.json";
  }

  // Writes `text` at `file` as the user's own, with the folders it needs.
  void plant(const fs::path& file, std::string_view text) {
    std::vector<fs::path> made;
    for (auto folder = file.parent_path(); !fs::exists(folder); folder = folder.parent_path()) {
      made.push_back(folder);
    }
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(write_text(file, text));
    made.push_back(file);
    for (const auto& path : made) ASSERT_EQ(::chown(path.c_str(), user_.uid, user_.gid), 0) << path;
  }

  static bool write_text(const fs::path& file, std::string_view text) {
    std::FILE* out = std::fopen(file.c_str(), "w");
    if (out == nullptr) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    return std::fclose(out) == 0 && written;
  }

  // Starts the bundle's app and waits until its menu shows it signed in and in French.
  std::unique_ptr<desktop_session::TrayHost> start_signed_in_in_french() {
    start_desktop_app({"--launched-at-login"});
    auto tray = attach_tray();
    if (tray == nullptr) return nullptr;
    EXPECT_TRUE(status_reads(*tray, "Déconnecté", 120s)) << app_log();
    EXPECT_TRUE(entry_becomes(*tray, "Emplacement", [](const TrayEntry& entry) {
      return entry.enabled;
    })) << app_log();
    return tray;
  }

  bool marked(std::string_view marker) const { return fs::exists(data_folder() / marker); }

  std::size_t count(std::string_view line) const {
    const auto log = app_log();
    std::size_t found = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++found;
    return found;
  }
};

// The first start carries 1.x's sign-in, messages, language and kill switch over, removes what
// 1.x left and writes the three markers; the second start does none of it again.
TEST_F(DesktopFrom1xTest, TheFirstStartCarriesOverAndCleansUpAndTheSecondRepeatsNothing) {
  // Signed in with 1.x's token, the menu in 1.x's language.
  auto tray = start_signed_in_in_french();
  ASSERT_NE(tray, nullptr);

  const Json messages = Json::parse(read_text(data_folder() / "messages.json"), nullptr, false);
  ASSERT_TRUE(messages.is_object()) << app_log();
  EXPECT_EQ(messages.value("installId", Json()), kInstallId) << messages.dump();
  EXPECT_EQ(messages.value("dismissed", Json()), Json::array({"m3"})) << messages.dump();
  EXPECT_EQ(messages.value("shown", Json()), Json::array({"m1"})) << messages.dump();
  EXPECT_EQ(messages.value("reported", Json()), Json::array({"m1:shown"})) << messages.dump();
  EXPECT_EQ(messages.value("locale", Json()), "fr") << messages.dump();

  // The kill switch reaches the VPN settings and the menu.
  EXPECT_TRUE(eventually(
      [&] {
        const Json link = link_file();
        return link.is_object() && link.contains("settings") && link["settings"].is_object() &&
               link["settings"].value("kill_switch", false);
      },
      kBound))
      << link_file().dump() << "\n"
      << app_log();
  EXPECT_TRUE(entry_becomes(*tray, "Interrupteur d'urgence", [](const TrayEntry& entry) {
    return entry.checked();
  })) << app_log();

  // Every leftover goes; the split clean-up answers and the three markers follow.
  EXPECT_TRUE(eventually([&] { return marked("cleaned-up-1.x-split"); }, kBound)) << app_log();
  EXPECT_TRUE(marked("migrated-from-1.x"));
  EXPECT_TRUE(marked("cleaned-up-1.x"));
  EXPECT_TRUE(marked("settings-from-1.x"));
  EXPECT_EQ(keychain("read", "access_token"), "no token");
  EXPECT_EQ(keychain("read", "refresh_token"), "no token");
  const auto domain = read_text(session_->config_home() / fmt::format("{}.plist", kDomain));
  for (const auto* key :
       {"vpn.tunnel.gatewayIP", "SystemExtensionApproved.tunnel", "NSWindow Frame SwiftUI.main"}) {
    EXPECT_THAT(domain, ::testing::Not(::testing::HasSubstr(key)));
  }
  const auto suite = read_text(session_->config_home() / fmt::format("{}.plist", kSuite));
  EXPECT_THAT(suite, ::testing::Not(::testing::HasSubstr("SavedExcludedApps")));
  EXPECT_THAT(suite, ::testing::Not(::testing::HasSubstr("SplitTunnelConfigVersion")));
  EXPECT_FALSE(fs::exists(group_file()));
  for (const auto line : kOnceLines) EXPECT_EQ(count(line), 1u) << line << "\n" << app_log();

  // The second start: signed in, in French, and nothing of the move again.
  desktop_app_->stop(10s);
  ASSERT_NE(start_signed_in_in_french(), nullptr);
  for (const auto line : kOnceLines) EXPECT_EQ(count(line), 1u) << line << "\n" << app_log();
  EXPECT_EQ(app_log().find(kSessionToken), std::string::npos) << "a token was logged";
}

}  // namespace
}  // namespace qv::e2e
