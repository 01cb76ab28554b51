#include <fmt/format.h>
#include <gmock/gmock.h>

#include <fstream>
#include <thread>

#include "fault_world.hpp"

namespace qv::e2e {
namespace {

using ::testing::IsEmpty;
using world::ServiceWorld;

constexpr std::string_view kNoNetwork = "No network";
// The core gives a network 5 s before it counts it gone; a dead peer takes about 30 s.
constexpr auto kNoNetworkBound = std::chrono::seconds(20);
constexpr auto kDeadPeerBound = std::chrono::seconds(45);
// A returning network fires the waiting retry at once (else its 3 s re-check does).
constexpr auto kNetworkBackBound = std::chrono::seconds(20);
// After the server returns, the series tries again after pauses of 5, 10 and 30 s.
constexpr auto kServerBackBound = std::chrono::seconds(60);

class NetworkFaultTest : public FaultWorld {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FaultWorld::SetUp());
    if (IsSkipped()) return;
    link_ = world_->machine_interface();
  }

  // As a DHCP client sets it: on the link, since the block's rule would otherwise lead the
  // gateway's lookup into the tunnel.
  void add_default_route() const {
    machine_must({"ip", "route", "replace", "default", "via",
                  std::string(ServiceWorld::kInternetAddress), "dev", link_});
  }

  // Waits for reconnecting with `reason`.
  void expect_reconnecting(std::string_view reason, std::chrono::seconds bound) {
    const Json lost = wait_for_state("reconnecting", bound);
    ASSERT_EQ(lost.value("type", ""), "reconnecting") << lost.dump() << "\n" << extension_log();
    EXPECT_EQ(lost.value("reason", ""), reason);
  }

  // Probes after the fault ended: none in clear, and replies through the tunnel once
  // connected. The connection-lost block holds whatever the kill switch says.
  void expect_recovered_in_tunnel(std::string_view fault, Clock::time_point removed, Probes& probes,
                                  std::chrono::seconds bound) {
    ASSERT_NO_FATAL_FAILURE(expect_recovery(fault, removed, bound));
    std::this_thread::sleep_for(kProbeAfterRecovery);
    const auto seen = probes.stop();
    EXPECT_THAT(describe(echo_requests(seen.outside)), IsEmpty());
    EXPECT_GT(seen.replies, 0) << "of " << seen.sent << " probes:\n" << seen.ping_log;
  }

  std::string link_;
};

TEST_F(NetworkFaultTest, WireGuardServerKilledAndBack) {
  ASSERT_NO_FATAL_FAILURE(connect({{"kill_switch", false}}));
  Probes probes(*world_);
  world_->stop_wireguard_server();
  ASSERT_NO_FATAL_FAILURE(expect_reconnecting("No reply through the VPN tunnel", kDeadPeerBound));

  auto started = world_->start_wireguard_server();
  ASSERT_TRUE(started.has_value()) << started.error();
  expect_recovered_in_tunnel("WireGuard server restarted", Clock::now(), probes, kServerBackBound);
}

TEST_F(NetworkFaultTest, LinkDownAndUp) {
  ASSERT_NO_FATAL_FAILURE(connect({{"kill_switch", false}}));
  machine_must({"ip", "link", "set", link_, "down"});
  // The tunnel check may notice the dead link before the network's 5 s grace ends, so the
  // reason is either; the next re-checks, still without a network, keep it reconnecting.
  const Json lost = wait_for_state("reconnecting", kNoNetworkBound);
  ASSERT_EQ(lost.value("type", ""), "reconnecting") << lost.dump() << "\n" << extension_log();
  EXPECT_THAT(lost.value("reason", ""),
              ::testing::AnyOf(std::string(kNoNetwork), "No reply through the VPN tunnel"));
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(wait_for_state("reconnecting", std::chrono::seconds(1)).value("type", ""),
            "reconnecting");

  // A capture on a link that is down ends; the probes start with the link back.
  machine_must({"ip", "link", "set", link_, "up"});
  add_default_route();
  const auto removed = Clock::now();
  Probes probes(*world_);
  expect_recovered_in_tunnel("link down and up", removed, probes, kNetworkBackBound);
}

TEST_F(NetworkFaultTest, DefaultRouteRemovedAndBack) {
  ASSERT_NO_FATAL_FAILURE(connect({{"kill_switch", false}}));
  Probes probes(*world_);
  machine_must({"ip", "route", "del", "default"});
  ASSERT_NO_FATAL_FAILURE(expect_reconnecting(kNoNetwork, kNoNetworkBound));

  add_default_route();
  expect_recovered_in_tunnel("default route removed", Clock::now(), probes, kNetworkBackBound);
}

TEST_F(NetworkFaultTest, MachineAddressChanged) {
  ASSERT_NO_FATAL_FAILURE(connect({{"kill_switch", false}}));
  Probes probes(*world_);
  // As a new lease gives the machine another address: the old one goes, and with it the
  // default route, for longer than the core waits before it counts the network gone.
  machine_must(
      {"ip", "address", "del", fmt::format("{}/24", ServiceWorld::kMachineAddress), "dev", link_});
  ASSERT_NO_FATAL_FAILURE(expect_reconnecting(kNoNetwork, kNoNetworkBound));

  machine_must({"ip", "address", "add", "10.99.0.3/24", "dev", link_});
  add_default_route();
  expect_recovered_in_tunnel("machine address changed", Clock::now(), probes, kNetworkBackBound);
  // The tunnel's packets now leave from the new address.
  auto veth = world_->capture({"udp", "port", std::to_string(ServiceWorld::kWireGuardPort)});
  ASSERT_TRUE(veth.has_value()) << veth.error();
  EXPECT_EQ(ping_target().status, 0);
  const auto outside = packets(veth->stop());
  EXPECT_TRUE(std::ranges::any_of(outside, [](const Packet& packet) {
    return packet.source.starts_with("10.99.0.3.");
  })) << describe(outside);
}

// The hosts file of the machine without the service's names: they resolve nowhere.
void forget_service_names(const std::filesystem::path& hosts) {
  std::ofstream out(hosts, std::ios::trunc);
  out << "127.0.0.1\tlocalhost\n";
}

TEST_F(NetworkFaultTest, ApiNamesUnresolvableAfterOneConnectUseTheKeptAddresses) {
  ASSERT_NO_FATAL_FAILURE(connect({{"kill_switch", false}}));
  stop();
  forget_service_names(world_->machine_etc() / "hosts");
  const auto api_host = std::string(ServiceWorld::kServiceHostNames[0]);
  ASSERT_NE(in_machine({"getent", "hosts", api_host}).status, 0);

  const auto asked = Clock::now();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(expect_recovery("API names unresolvable", asked, kNetworkBackBound));
  const auto ping = ping_target();
  EXPECT_EQ(ping.status, 0) << ping.text;
}

}  // namespace
}  // namespace qv::e2e
