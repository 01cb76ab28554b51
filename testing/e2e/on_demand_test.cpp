// On-Demand and the kill switch's block between sessions, in the real extension: what the
// block lets through while no tunnel runs, the extension starting the tunnel by itself, the
// path and the rules that start and stop it, and the pause between starts that fail at once.
// These tests mostly wait.

#include <gmock/gmock.h>
#include <signal.h>

#include <thread>

#include "restart_world.hpp"

namespace qv::e2e {
namespace {

using world::ServiceWorld;
using Clock = std::chrono::steady_clock;

constexpr auto kOnDemandConnectBound = std::chrono::seconds(30);
constexpr std::string_view kOnDemandStart = "On-Demand starts the tunnel";

struct Profile {
  bool include_all_networks = false;
  bool exclude_local_networks = false;
  bool on_demand = false;
  std::vector<netext::OnDemandRule> rules;
};

const netext::OnDemandRule kConnectOnAny{.action = netext::OnDemandAction::Connect,
                                         .interface_type_match = netext::InterfaceTypeMatch::Any,
                                         .ssid_match = {}};
const netext::OnDemandRule kDisconnectOnEthernet{
    .action = netext::OnDemandAction::Disconnect,
    .interface_type_match = netext::InterfaceTypeMatch::Ethernet,
    .ssid_match = {}};

class OnDemandTest : public RestartWorld {
 protected:
  // The configuration with the profile's flags; the core's kill switch goes with "include all
  // networks", as the app writes them.
  void save_profile(const Profile& profile) {
    netext::TunnelConfiguration configuration;
    configuration.provider_configuration["settings"] =
        Json{{"kill_switch", profile.include_all_networks}}.dump();
    configuration.description = "Quorvel VPN";
    configuration.enabled = true;
    configuration.include_all_networks = profile.include_all_networks;
    configuration.exclude_local_networks = profile.exclude_local_networks;
    configuration.enforce_routes = profile.include_all_networks;
    configuration.on_demand_enabled = profile.on_demand;
    configuration.on_demand_rules = profile.rules;
    auto saved = client_->save_configuration(configuration);
    ASSERT_TRUE(saved.has_value()) << saved.error();
  }

  // The app's disconnect: On-Demand off first, then the stop.
  void app_disconnect() {
    ASSERT_NO_FATAL_FAILURE(save_profile({}));
    ASSERT_NO_FATAL_FAILURE(stop());
  }

  bool reaches(std::string_view address) const {
    return in_machine({"ping", "-n", "-c", "1", "-W", "2", std::string(address)}).status == 0;
  }

  std::size_t on_demand_starts() const {
    const std::string log = extension_log();
    std::size_t count = 0;
    for (auto at = log.find(kOnDemandStart); at != std::string::npos;
         at = log.find(kOnDemandStart, at + 1)) {
      ++count;
    }
    return count;
  }

  void set_link(bool up) const {
    const std::string link = world_->machine_interface();
    EXPECT_EQ(in_machine({"ip", "link", "set", link, up ? "up" : "down"}).status, 0);
    if (up) {
      EXPECT_EQ(in_machine({"ip", "route", "replace", "default", "via",
                            std::string(ServiceWorld::kInternetAddress), "dev", link})
                    .status,
                0);
    }
  }
};

TEST_F(OnDemandTest, AnArmedProfileHoldsTheBlockBetweenSessionsAndConnectsByItself) {
  auto grown = world_->add_ipv6_and_lan_neighbour();
  ASSERT_TRUE(grown.has_value()) << grown.error();
  const auto before = machine_state();
  ASSERT_NO_FATAL_FAILURE(connect({{"kill_switch", true}}));
  ASSERT_NO_FATAL_FAILURE(save_profile({.include_all_networks = true,
                                        .exclude_local_networks = true,
                                        .on_demand = true,
                                        .rules = {kConnectOnAny}}));

  ASSERT_EQ(end_extension(SIGKILL, std::chrono::seconds(5)), 128 + SIGKILL);
  // No tunnel: the target and DNS are refused, the link's own neighbour is not.
  EXPECT_TRUE(probes_fail());
  EXPECT_TRUE(reaches(ServiceWorld::kLanNeighbourAddress));

  // Restarted, the extension starts the tunnel itself with the token it keeps.
  ASSERT_NO_FATAL_FAILURE(start_extension());
  const Json state = wait_for_state("connected", kOnDemandConnectBound);
  ASSERT_EQ(state.value("type", ""), "connected") << state.dump() << "\n" << extension_log();
  EXPECT_TRUE(probes_pass()) << extension_log();
  EXPECT_TRUE(reaches(ServiceWorld::kLanNeighbourAddress));

  // Disarmed and stopped: no block, routes or DNS are left.
  ASSERT_NO_FATAL_FAILURE(app_disconnect());
  EXPECT_EQ(machine_state(), before);
}

TEST_F(OnDemandTest, ThePathAndTheRulesStartAndStopTheTunnel) {
  // One connect leaves the token in the System keychain.
  ASSERT_NO_FATAL_FAILURE(connect({{"kill_switch", false}}));
  ASSERT_NO_FATAL_FAILURE(stop());

  set_link(false);
  ASSERT_NO_FATAL_FAILURE(save_profile({.on_demand = true, .rules = {kConnectOnAny}}));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(service_status(), netext::VpnStatus::Disconnected);
  EXPECT_EQ(on_demand_starts(), 0u) << extension_log();

  set_link(true);
  const Json state = wait_for_state("connected", kOnDemandConnectBound);
  ASSERT_EQ(state.value("type", ""), "connected") << state.dump() << "\n" << extension_log();
  EXPECT_EQ(on_demand_starts(), 1u);

  // The machine's veth is Ethernet: a disconnect rule for it, first, stops the tunnel.
  ASSERT_NO_FATAL_FAILURE(
      save_profile({.on_demand = true, .rules = {kDisconnectOnEthernet, kConnectOnAny}}));
  wait_until_down();
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_EQ(on_demand_starts(), 1u);
  ASSERT_NO_FATAL_FAILURE(save_profile({}));
}

TEST_F(OnDemandTest, SessionsThatEndAtOnceAreRestartedNoFasterThanThePause) {
  ASSERT_NO_FATAL_FAILURE(connect({{"kill_switch", false}}));
  // Every later connect is refused: the token is no longer accepted.
  for (int i = 0; i < 8; ++i) {
    for (const auto* path : {"/v2/vpn/connect", "/vpn/connect"}) {
      world_->service().script("POST", path,
                               {.status = 401, .body = R"({"detail":"Invalid token"})"});
    }
  }
  ASSERT_NO_FATAL_FAILURE(save_profile({.on_demand = true, .rules = {kConnectOnAny}}));
  ASSERT_NO_FATAL_FAILURE(stop());

  std::vector<Clock::time_point> starts;
  const auto deadline = Clock::now() + std::chrono::seconds(25);
  while (Clock::now() < deadline && starts.size() < 3) {
    while (on_demand_starts() > starts.size()) starts.push_back(Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(starts.size(), 2u) << extension_log();
  for (std::size_t i = 1; i < starts.size(); ++i) {
    // 5 s at the least (less the polling's slack), doubled after each start that failed.
    EXPECT_GE(starts[i] - starts[i - 1], std::chrono::milliseconds(4800)) << i;
  }
  ASSERT_NO_FATAL_FAILURE(save_profile({}));
}

}  // namespace
}  // namespace qv::e2e
