#include <fmt/format.h>
#include <gmock/gmock.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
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
constexpr auto kOpenVpnFallBackBound = std::chrono::seconds(150);
// One OpenVPN step gives up after its 10 s connect time-out; the core's attempt ends after it.
constexpr auto kRefusalBound = std::chrono::seconds(45);
// The servers push ping-restart 8, well ahead of the core's tunnel check.
constexpr auto kPingRestartBound = std::chrono::seconds(45);
// Reconnect attempts pause 5, 10 and 30 s.
constexpr auto kOpenVpnRecoverBound = std::chrono::seconds(90);

class OpenVpnTest : public ProductWorld {
 protected:
  std::string server_log(bool tcp, std::uint16_t port) const {
    std::ifstream file(world_->world().directory() / "service" /
                       fmt::format("openvpn-{}-{}.log", tcp ? "tcp" : "udp", port));
    return {std::istreambuf_iterator<char>(file), {}};
  }

  // Offers OpenVPN over TCP on `port` only.
  void offer_tcp_only(std::uint16_t port) const {
    offer([port](local_service::OpenVpnOffer& openvpn) { openvpn.tcp_ports = {port}; });
  }

  // Offers OpenVPN as `change` makes it.
  void offer(const std::function<void(local_service::OpenVpnOffer&)>& change) const {
    auto locations = world_->locations();
    for (auto& server : locations.front().servers) {
      if (server.openvpn) change(*server.openvpn);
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
    EXPECT_EQ(state["info"].value("server_endpoint", ""),
              fmt::format("{}:{}", ServiceWorld::kOpenVpnServerAddress, port))
        << state.dump();

    // The pushed settings: an address of the server's pool, its DNS server, the default route.
    const auto addresses = in_machine({"ip", "-4", "-o", "address", "show"});
    EXPECT_THAT(addresses.text, HasSubstr("inet 10.65.")) << addresses.text;
    const auto routes = in_machine({"ip", "-4", "route", "show", "table", "20822"});
    EXPECT_THAT(routes.text, HasSubstr("default dev qvtun0")) << routes.text;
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
    const Json state = wait_for_state("connected", kOpenVpnFallBackBound);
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

// A first connect that fails with the kill switch on is blocked, and the blocked state gives
// the OpenVPN phase's text with the step's error: the adapter's text for a refused
// certificate; for a silent server the step's 10 s budget, which ends before the core's own
// 10 s connect time-out.
TEST_F(OpenVpnTest, RefusalsReachTheBlockedStateWithTheAdaptersTexts) {
  using local_service::OpenVpnVariant;
  struct Case {
    std::string_view name;
    std::optional<OpenVpnVariant> variant;  // none: the UDP 1194 server
    std::string server_name;                // empty: the offer's own
    std::string_view text;
  };
  const Case cases[] = {
      {"another CA", OpenVpnVariant::OtherCa, "", "the OpenVPN server certificate was rejected"},
      {"no server EKU", OpenVpnVariant::NoServerEku, "",
       "the OpenVPN server certificate was rejected"},
      {"wrong server name", std::nullopt, "elsewhere-1",
       "the OpenVPN server certificate was rejected"},
      {"a server that drops everything", OpenVpnVariant::DropsAll, "",
       "protocol attempt timed out"},
  };
  for (const auto& [name, variant, server_name, text] : cases) {
    SCOPED_TRACE(name);
    std::uint16_t port = 1194;
    if (variant) {
      auto started = world_->start_openvpn_variant(*variant);
      ASSERT_TRUE(started.has_value()) << started.error();
      port = *started;
    }
    offer([&](local_service::OpenVpnOffer& openvpn) {
      openvpn.udp_ports = {port};
      if (!server_name.empty()) openvpn.server_name = server_name;
    });
    ASSERT_NO_FATAL_FAILURE(save_settings(
        {{"kill_switch", true}, {"transport_mode", "openvpn"}, {"openvpn_transport", "udp"}}));
    ASSERT_NO_FATAL_FAILURE(start());
    const Json blocked = wait_for_state("blocked", kRefusalBound);
    ASSERT_EQ(blocked.value("type", ""), "blocked") << blocked.dump() << "\n" << extension_log();
    EXPECT_EQ(blocked.value("reason", ""),
              fmt::format("Could not connect: OpenVPN could not connect. Try Automatic in "
                          "Settings > Connection > Protocol. {}",
                          text))
        << blocked.dump();
    stop();
    world_->service().set_locations(world_->locations());
  }
}

// A server that answers the client's first packet with endless frames no key opens: the
// attempt ends after a bounded number of them instead of spending its connect time-out on them.
TEST_F(OpenVpnTest, AServerFloodingFramesBeforeTheKeyCostsTheExtensionUnderATenthOfACore) {
  constexpr auto kWindow = std::chrono::seconds(15);
  auto started = world_->start_openvpn_variant(local_service::OpenVpnVariant::FloodsTcp);
  ASSERT_TRUE(started.has_value()) << started.error();
  offer_tcp_only(*started);
  ASSERT_NO_FATAL_FAILURE(save_settings(
      {{"kill_switch", false}, {"transport_mode", "openvpn"}, {"openvpn_transport", "tcp"}}));
  const auto before = process_cpu(extension_->pid());
  ASSERT_NO_FATAL_FAILURE(start());
  std::this_thread::sleep_for(kWindow);
  const auto used = process_cpu(extension_->pid()) - before;
  const double share = used / kWindow;
  std::printf("frame flood: the extension used %.2f s of CPU in %lld s (%.1f %% of a core)\n",
              used.count(), static_cast<long long>(kWindow.count()), share * 100);
  EXPECT_LT(share, 0.10) << extension_log();
  stop();
}

// A UDP server killed while connected: ping-restart ends the session, the core reports the
// ended connection and reconnects, and is connected again once the server is back.
TEST_F(OpenVpnTest, AKilledServerIsNoticedAndItsReturnConnectsAgain) {
  ASSERT_NO_FATAL_FAILURE(connect(
      {{"kill_switch", false}, {"transport_mode", "openvpn"}, {"openvpn_transport", "udp"}}));
  world_->stop_openvpn_servers();
  const Json lost = wait_for_state("reconnecting", kPingRestartBound);
  ASSERT_EQ(lost.value("type", ""), "reconnecting") << lost.dump() << "\n" << extension_log();
  EXPECT_THAT(extension_log(), HasSubstr("the OpenVPN connection ended"));

  auto restarted = world_->start_openvpn_servers();
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  const Json back = wait_for_state("connected", kOpenVpnRecoverBound);
  ASSERT_EQ(back.value("type", ""), "connected") << back.dump() << "\n" << extension_log();
  EXPECT_EQ(back["info"]["transport"].value("type", ""), "openvpn") << back.dump();
  EXPECT_EQ(ping_target().status, 0);
}

}  // namespace
}  // namespace qv::e2e
