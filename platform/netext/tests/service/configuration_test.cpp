// The configuration record: its JSON form, its file and the service's requests for it.

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "../../src/service/configuration_store.hpp"
#include "log_capture.hpp"
#include "qv/base/log.hpp"
#include "service_fixture.hpp"

namespace qv::netext::testing {
namespace {

// Uses all three actions and all three interface types, a network name outside ASCII, and a
// provider value that is itself JSON text, whose quotes must survive being escaped.
TunnelConfiguration full_configuration() {
  TunnelConfiguration configuration;
  configuration.provider_configuration = {{"split", R"({"apps":[],"domains":["a.example"]})"}};
  configuration.description = "Quorvel VPN";
  configuration.enabled = true;
  configuration.include_all_networks = true;
  configuration.exclude_local_networks = true;
  configuration.enforce_routes = true;
  configuration.on_demand_enabled = true;
  configuration.on_demand_rules = {
      {OnDemandAction::Connect, InterfaceTypeMatch::WiFi, {"café", "home"}},
      {OnDemandAction::Disconnect, InterfaceTypeMatch::Ethernet, {}},
      {OnDemandAction::Ignore, InterfaceTypeMatch::Any, {}},
  };
  return configuration;
}

// The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type. If
// stat fails the test fails and the mode reads as 0.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(ConfigurationJson, RoundTripIsExact) {
  for (const auto& configuration : {TunnelConfiguration{}, full_configuration()}) {
    auto read = configuration_from_json(configuration_to_json(configuration));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, configuration);
  }
}

TEST(ConfigurationJson, MissingMembersTakeDefaults) {
  // The rule names neither an interface nor networks, which means any interface and no names to
  // match. The unknown member is ignored, not refused.
  auto read = configuration_from_json(nlohmann::json::parse(R"({"on_demand":{"rules":[
      {"action":"connect"}]}, "unknown": 1})"));
  ASSERT_TRUE(read) << read.error();
  TunnelConfiguration expected;
  expected.on_demand_rules = {{OnDemandAction::Connect, InterfaceTypeMatch::Any, {}}};
  EXPECT_EQ(*read, expected);
}

TEST(ConfigurationJson, WrongTypesAreNamed) {
  // Each error is the whole text and gives the path to the member, counting rules from 0. A null
  // is a wrong type and does not take the default as a missing member does. A rule's action has no
  // default.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([])", "the VPN configuration is not an object"},
      {R"({"enabled":1})", R"("enabled" is not a boolean)"},
      {R"({"provider_configuration":"settings"})", R"("provider_configuration" is not an object)"},
      {R"({"kill_switch":{"enforce_routes":null}})",
       R"("kill_switch.enforce_routes" is not a boolean)"},
      {R"({"on_demand":{"rules":[{"action":"connect"},{"action":"sleep"}]}})",
       R"("on_demand.rules[1].action" is not one of connect, disconnect, ignore)"},
      {R"({"on_demand":{"rules":[{"action":"connect","interface":"cellular"}]}})",
       R"("on_demand.rules[0].interface" is not one of any, ethernet, wifi)"},
      {R"({"on_demand":{"rules":[{"action":"connect","ssid_match":[1]}]}})",
       R"("on_demand.rules[0].ssid_match" is not an array of texts)"},
      {R"({"on_demand":{"rules":[{}]}})", R"("on_demand.rules[0].action" is missing)"},
  };
  for (const auto& [text, error] : cases) {
    EXPECT_EQ(configuration_from_json(nlohmann::json::parse(text)), unexpected(error)) << text;
  }
}

TEST(ConfigurationStoreFile, IsRootOnlyAndSurvivesReopening) {
  TempFolder folder;
  // The folder does not exist yet, so the store has to create it. A store without a file loads as
  // no configuration, not as an error.
  const auto dir = folder.path() / "state";
  auto store = ConfigurationStore::open(dir);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->load(), stored(std::nullopt));
  ASSERT_TRUE(store->save(full_configuration()));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / ConfigurationStore::kFileName), 0600u);
  // No temporary file may stay behind beside the record after a save.
  EXPECT_FALSE(std::filesystem::exists(dir / "vpn-configuration.json.tmp"));

  // A second store on the same folder knows only what is on disk, so this shows that the save
  // reached the file.
  auto reopened = ConfigurationStore::open(dir);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->load(), stored(full_configuration()));
  ASSERT_TRUE(reopened->remove());
  EXPECT_EQ(ConfigurationStore::open(dir)->load(), stored(std::nullopt));
}

TEST(ConfigurationStoreFile, BrokenFileIsReportedUntilReplaced) {
  TempFolder folder;
  const auto dir = folder.path() / "state";
  std::filesystem::create_directory(dir);
  std::ofstream(dir / ConfigurationStore::kFileName) << R"({"enabled": "yes"})";
  // Set up before the store opens, so that an error logged during opening is caught as well as one
  // logged by the load.
  base::log::Capture log;
  auto store = ConfigurationStore::open(dir);
  ASSERT_TRUE(store);
  const auto expected =
      fmt::format(R"(the stored VPN configuration {} is broken: "enabled" is not a boolean)",
                  (dir / ConfigurationStore::kFileName).string());
  // A broken file does not keep the store from opening. The load reports it with the file's path,
  // and a later save replaces it and clears the error.
  EXPECT_EQ(store->load(), unexpected(expected));
  EXPECT_TRUE(log.contains(base::log::Level::error, "qv_netext::service", expected));
  EXPECT_EQ(mode_of(dir), 0700u);  // made private on opening
  ASSERT_TRUE(store->save(full_configuration()));
  EXPECT_EQ(store->load(), stored(full_configuration()));
}

TEST_F(ServiceTest, ConfigurationRequestsRoundTrip) {
  EXPECT_EQ(client_.load_configuration(), stored(std::nullopt));
  // The status depends on the stored record: Invalid while there is none, Disconnected once one is
  // saved, and Invalid again after its removal.
  EXPECT_EQ(client_.status()->status, VpnStatus::Invalid);
  ASSERT_TRUE(client_.save_configuration(full_configuration()));
  EXPECT_EQ(client_.load_configuration(), stored(full_configuration()));
  EXPECT_EQ(client_.status()->status, VpnStatus::Disconnected);

  // The old service is destroyed before the new one starts, so nothing but the state folder
  // carries the configuration over. The same client goes on working with the new service.
  service_.reset();  // the service reads it back on its next start
  start_service();
  EXPECT_EQ(client_.load_configuration(), stored(full_configuration()));
  ASSERT_TRUE(client_.remove_configuration());
  EXPECT_EQ(client_.load_configuration(), stored(std::nullopt));
  EXPECT_EQ(client_.status()->status, VpnStatus::Invalid);
}

TEST_F(ServiceTest, OversizedConfigurationIsRefusedAndNothingSaved) {
  ASSERT_TRUE(client_.save_configuration(packet_tunnel_configuration()));
  const auto file = state_dir() / ConfigurationStore::kFileName;
  const auto before = std::filesystem::file_size(file);
  auto large = packet_tunnel_configuration();
  // The description alone is as long as the limit, so the JSON around it takes the record over.
  large.description = std::string(ConfigurationStore::kMaxBytes, 'x');
  const auto saved = client_.save_configuration(large);
  ASSERT_FALSE(saved);
  // Only the two ends of the error are checked, since the size between them depends on how the
  // whole record is written out.
  EXPECT_TRUE(saved.error().starts_with("the VPN configuration is too large: ")) << saved.error();
  EXPECT_TRUE(saved.error().ends_with(" bytes, at most 262144")) << saved.error();
  EXPECT_EQ(std::filesystem::file_size(file), before);
  EXPECT_EQ(client_.load_configuration(), stored(packet_tunnel_configuration()));
}

TEST(ConfigurationStoreFile, OversizedDeepOrRepeatedFilesAreNotRead) {
  TempFolder folder;
  const auto dir = folder.path() / "state";
  const auto file = dir / ConfigurationStore::kFileName;
  // The nested case is a little over 200,000 bytes, under the limit of 262144, so it is its depth
  // that gets it refused. The repeated key is an error because either value could be the one that
  // was meant.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"description":")" + std::string(ConfigurationStore::kMaxBytes, 'x') + R"("})",
       "is too large"},
      {R"({"provider_configuration":{"a":)" + std::string(100'000, '[') +
           std::string(100'000, ']') + "}}",
       "is broken: nesting deeper than 64 levels"},
      {R"({"enabled":true,"enabled":false})", R"(is broken: the key "enabled" is repeated)"},
  };
  for (const auto& [text, error] : cases) {
    std::filesystem::create_directories(dir);
    // Opening the stream truncates the file, so each case replaces the one before it in the same
    // folder.
    std::ofstream(file) << text;
    auto store = ConfigurationStore::open(dir);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->load(),
              unexpected(fmt::format("the stored VPN configuration {} {}", file.string(), error)));
  }
}

TEST_F(ServiceTest, BrokenStoredConfigurationFailsLoadAndStart) {
  // The service is stopped while its file is overwritten, and the next one finds the broken record
  // when it starts.
  service_.reset();
  std::ofstream(state_dir() / ConfigurationStore::kFileName) << "{";
  start_service();
  const auto loaded = client_.load_configuration();
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("is not JSON"), std::string::npos) << loaded.error();
  // start gives the same error as the load, so a broken record is not mistaken for a missing one.
  EXPECT_EQ(client_.start(std::nullopt), unexpected(loaded.error()));
}

}  // namespace
}  // namespace qv::netext::testing
