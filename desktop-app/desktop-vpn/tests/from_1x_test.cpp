/*
 * Checks how settings_from_1x turns the older defaults into current settings, with a note where
 * something cannot be carried over exactly. A table covers auto-connect per network; the other
 * test builds a temporary folder of desktop entries to see how split-tunnel apps are found,
 * dropped and given signatures.
 */
#include "qv/desktop_vpn/from_1x.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace qv::desktop_vpn::from_1x {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using qv::from_1x::LegacySplitMode;

TEST(SettingsFrom1x, AutoConnectFollowsTheNetworks) {
  // Ethernet alone becomes AnyNetwork, which is wider than what was chosen, and so leaves a note.
  // Auto-connect switched on with neither network comes out as off, without a note.
  const struct {
    bool on, wifi, ethernet;
    bool auto_connect;
    ipc::AutoConnectNetworks networks;
    bool noted;
  } cases[] = {
      {true, true, true, true, ipc::AutoConnectNetworks::AnyNetwork, false},
      {true, true, false, true, ipc::AutoConnectNetworks::AnyWifi, false},
      {true, false, true, true, ipc::AutoConnectNetworks::AnyNetwork, true},
      {false, false, true, false, ipc::AutoConnectNetworks::AnyNetwork, false},
      {true, false, false, false, ipc::AutoConnectNetworks::AnyNetwork, false},
  };
  for (const auto& c : cases) {
    LegacyDefaults defaults;
    defaults.auto_connect = c.on;
    defaults.auto_connect_wifi = c.wifi;
    defaults.auto_connect_ethernet = c.ethernet;
    const auto carried = settings_from_1x(defaults, {});
    SCOPED_TRACE(::testing::Message() << c.on << c.wifi << c.ethernet);
    EXPECT_EQ(carried.settings.auto_connect, c.auto_connect);
    EXPECT_EQ(carried.settings.auto_connect_networks, c.networks);
    EXPECT_EQ(carried.notes.size(), c.noted ? 1u : 0u);
  }
}

TEST(SettingsFrom1x, MembersAndSplitTunnelling) {
  // mkdtemp writes the real name over the X characters, so this must be a writable array and not a
  // pointer to a literal.
  char name[] = "/tmp/qv-from1x-XXXXXX";
  const fs::path folder = ::mkdtemp(name);
  std::ofstream(folder / "org.example.Chat.desktop") << "[Desktop Entry]\nName=Chat\n";
  std::ofstream(folder / "org.example.Other.desktop") << "[Desktop Entry]\nName=Other\n";

  LegacyDefaults defaults;
  defaults.found = true;
  defaults.kill_switch = true;
  defaults.anti_malware = true;
  defaults.auto_connect_location = "de-fra";
  defaults.split_enabled = true;
  defaults.split_domains = {"ignored.example"};
  // Chat is found in the folder, Gone is nowhere and yields the note, Mail brings its own path and
  // needs no entry in the folder, and the repeated Chat is dropped. Two apps remain.
  defaults.split_apps = {
      {"org.example.Chat.desktop", "path \"/usr/bin/chat\"", std::nullopt, std::nullopt},
      {"org.example.Gone.desktop", std::nullopt, std::nullopt, std::nullopt},
      {"org.example.Mail", std::nullopt, "/opt/mail.desktop", std::nullopt},
      {"org.example.Chat.desktop", std::nullopt, std::nullopt, std::nullopt},
  };
  // The first folder does not exist; the search must go on to the second.
  auto carried = settings_from_1x(defaults, {folder / "missing", folder});
  const auto& settings = carried.settings;
  EXPECT_TRUE(settings.kill_switch);
  EXPECT_EQ(settings.filters, (ipc::Filters{false, true, false}));
  EXPECT_EQ(settings.auto_connect_target,
            ipc::AutoConnectTarget(ipc::auto_connect_target::Location{"de-fra"}));
  const auto chat = (folder / "org.example.Chat.desktop").string();
  EXPECT_TRUE(settings.split_tunnel.enabled);
  EXPECT_EQ(settings.split_tunnel.mode, ipc::SplitMode::Exclude);
  EXPECT_THAT(settings.split_tunnel.apps, ElementsAre(chat, "/opt/mail.desktop"));
  EXPECT_TRUE(settings.split_tunnel.domains.empty());
  EXPECT_THAT(
      settings.split_tunnel.app_signatures,
      ElementsAre(ipc::AppSignature{chat, "org.example.Chat.desktop", "path \"/usr/bin/chat\""},
                  ipc::AppSignature{"/opt/mail.desktop", "org.example.Mail", std::nullopt}));
  EXPECT_THAT(carried.notes,
              ElementsAre("split tunnelling: org.example.Gone.desktop is not installed, left out"));

  // The mode decides which list is carried: the domains set above were ignored until now, and here
  // the apps are left out in their turn.
  defaults.split_mode = LegacySplitMode::Domains;
  carried = settings_from_1x(defaults, {folder});
  EXPECT_THAT(carried.settings.split_tunnel.domains, ElementsAre("ignored.example"));
  EXPECT_TRUE(carried.settings.split_tunnel.apps.empty());
  fs::remove_all(folder);
}

}  // namespace
}  // namespace qv::desktop_vpn::from_1x
