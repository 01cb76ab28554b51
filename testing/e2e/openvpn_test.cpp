#include <fmt/format.h>
#include <gmock/gmock.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "product_world.hpp"

// The product in OpenVPN mode against the service's Debian openvpn 2.6 servers, with the
// profile the adapter builds from the offer. These tests mostly wait (connects, transfers).
namespace qv::e2e {
namespace {

using ::testing::HasSubstr;
using world::ServiceWorld;

constexpr auto kTransferBound = std::chrono::seconds(60);
constexpr auto kExitBound = std::chrono::seconds(10);
// Automatic mode waits for WireGuard's handshake, and each OpenVPN step for its time-out.
constexpr auto kFallBackBound = std::chrono::seconds(150);

class OpenVpnTest : public ProductWorld {
 protected:
  // Waits until `done` holds or `bound` passes.
  static bool eventually(const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  std::string server_log(bool tcp, std::uint16_t port) const {
    std::ifstream file(world_->world().directory() / "service" /
                       fmt::format("openvpn-{}-{}.log", tcp ? "tcp" : "udp", port));
    return {std::istreambuf_iterator<char>(file), {}};
  }

  // Offers OpenVPN over TCP on `port` only.
  void offer_tcp_only(std::uint16_t port) const {
    auto locations = world_->locations();
    for (auto& server : locations.front().servers) {
      if (server.openvpn) server.openvpn->tcp_ports = {port};
    }
    world_->service().set_locations(std::move(locations));
  }

  // 10 MB to the target and 10 MB back through the tunnel.
  void transfer_both_ways() {
    if (!iperf_server_) {
      auto server = world_->internet().spawn(
          {"iperf3", "-s", "-B", std::string(ServiceWorld::kTargetAddress)});
      ASSERT_TRUE(server.has_value()) << server.error();
      iperf_server_ = *server;
    }
    for (const bool reverse : {false, true}) {
      world::Output sent{-1, {}};
      std::vector<std::string> client = {"iperf3", "-c", std::string(ServiceWorld::kTargetAddress),
                                         "-n", "10M"};
      if (reverse) client.emplace_back("-R");
      EXPECT_TRUE(eventually(
          [&] {
            sent = in_machine(client);
            return sent.status == 0;
          },
          kTransferBound))
          << sent.text << "\n"
          << iperf_server_->log();
    }
  }

  world::Process* iperf_server_ = nullptr;  // serves every transfer of the test
};

TEST_F(OpenVpnTest, EveryTransportCarriesTheTunnelAndTheServerLogsTheExit) {
  struct Step {
    std::string_view transport;
    std::uint16_t port;  // the port the connector picks
    bool tcp_only_443;
  };
  for (const auto& [transport, port, tcp_only_443] :
       {Step{"udp", 1194, false}, Step{"tcp", 443, true}, Step{"tcp", 1194, false}}) {
    SCOPED_TRACE(fmt::format("{} {}", transport, port));
    const bool tcp = transport == "tcp";
    if (tcp_only_443) offer_tcp_only(443);
    if (!tcp_only_443 && tcp) offer_tcp_only(1194);
    ASSERT_NO_FATAL_FAILURE(connect({{"kill_switch", false},
                                     {"transport_mode", "openvpn"},
                                     {"openvpn_transport", std::string(transport)}}));
    const Json state = get_state().value_or(Json());
    EXPECT_EQ(state["info"]["transport"].value("type", ""), "openvpn") << state.dump();

    // The pushed settings: an address of the server's pool, its DNS server, the default route.
    const auto addresses = in_machine({"ip", "-4", "-o", "address", "show"});
    EXPECT_THAT(addresses.text, HasSubstr("inet 10.65.")) << addresses.text;
    std::ifstream resolv(world_->resolv_conf());
    const std::string resolv_text{std::istreambuf_iterator<char>(resolv), {}};
    EXPECT_THAT(resolv_text, HasSubstr(ServiceWorld::kDnsAddress)) << resolv_text;
    const auto ping = ping_target();
    EXPECT_EQ(ping.status, 0) << ping.text;
    const auto resolved = in_machine({"getent", "hosts", std::string(ServiceWorld::kTargetName)});
    EXPECT_EQ(resolved.status, 0) << resolved.text;
    ASSERT_NO_FATAL_FAILURE(transfer_both_ways());

    const auto before = server_log(tcp, port);
    stop();
    EXPECT_TRUE(eventually(
        [&] {
          const auto log = server_log(tcp, port);
          return log.size() > before.size() &&
                 log.substr(before.size()).find("exit message received by peer") !=
                     std::string::npos;
        },
        kExitBound))
        << server_log(tcp, port) << "\n"
        << extension_log();
  }
}

TEST_F(OpenVpnTest, AutomaticModeFallsBackToOpenVpnUdpThenTcp) {
  struct Step {
    std::string filter;
    bool tcp;
  };
  const Step steps[] = {
      {fmt::format("udp dport {} drop", ServiceWorld::kWireGuardPort), false},
      {"meta l4proto udp drop", true},
  };
  for (const auto& [filter, tcp] : steps) {
    SCOPED_TRACE(filter);
    ASSERT_TRUE(world_->set_internet_filter(filter).has_value());
    ASSERT_NO_FATAL_FAILURE(
        save_settings({{"kill_switch", false}, {"transport_mode", "automatic"}}));
    ASSERT_NO_FATAL_FAILURE(start());
    const Json state = wait_for_state("connected", kFallBackBound);
    ASSERT_EQ(state.value("type", ""), "connected") << state.dump() << "\n" << extension_log();
    EXPECT_EQ(state["info"]["transport"].value("type", ""), "openvpn") << state.dump();
    EXPECT_EQ(ping_target().status, 0);
    // Any of the servers of the transport may be the one chosen.
    const auto ports =
        tcp ? std::vector<std::uint16_t>{443, 1194} : std::vector<std::uint16_t>{1194};
    std::vector<std::size_t> before;
    for (const auto p : ports) before.push_back(server_log(tcp, p).size());
    stop();
    EXPECT_TRUE(eventually(
        [&] {
          for (std::size_t i = 0; i < ports.size(); ++i) {
            if (server_log(tcp, ports[i]).find("exit message received by peer", before[i]) !=
                std::string::npos) {
              return true;
            }
          }
          return false;
        },
        kExitBound))
        << extension_log();
  }
  ASSERT_TRUE(world_->set_internet_filter("").has_value());
}

}  // namespace
}  // namespace qv::e2e
