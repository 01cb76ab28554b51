#include <fmt/format.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "product_world.hpp"

namespace qv::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using world::ServiceWorld;

class ConnectionTest : public ProductWorld {
 protected:
  // The machine's rules of the tunnel's priorities (from 0x5150 on), as `ip rule` prints them.
  std::vector<std::string> tunnel_rules(const char* family) const {
    std::vector<std::string> rules;
    std::istringstream lines(in_machine({"ip", family, "rule", "show"}).text);
    for (std::string line; std::getline(lines, line);) {
      const int priority = std::atoi(line.c_str());
      if (priority >= 0x5150 && priority < 0x5160) rules.push_back(line);
    }
    return rules;
  }
};

TEST_F(ConnectionTest, ConnectedMachineReachesTheInternetOnlyThroughTheTunnel) {
  ASSERT_NO_FATAL_FAILURE(connect({{"kill_switch", false}}));
  EXPECT_EQ(service_status(), netext::VpnStatus::Connected);
  const Json state = get_state().value_or(Json());
  EXPECT_EQ(state["info"].value("location", ""), kLocation) << state.dump();
  EXPECT_EQ(state["info"].value("server_endpoint", ""),
            fmt::format("{}:{}", ServiceWorld::kInternetAddress, ServiceWorld::kWireGuardPort))
      << state.dump();

  auto veth = world_->capture(kIpv4Packets);
  ASSERT_TRUE(veth.has_value()) << veth.error();
  auto tun = capture_tun();
  ASSERT_TRUE(tun.has_value()) << tun.error();

  const auto ping = ping_target();
  EXPECT_EQ(ping.status, 0) << ping.text;
  const auto resolved = in_machine({"getent", "hosts", std::string(ServiceWorld::kTargetName)});
  EXPECT_EQ(resolved.status, 0) << resolved.text;
  EXPECT_THAT(resolved.text, HasSubstr(ServiceWorld::kTargetAddress));

  // Outside, only the extension's own WireGuard packets: its socket is marked and so bypasses
  // the tunnel, and the ping and the DNS question travel inside them.
  const auto outside = packets(veth->stop());
  EXPECT_TRUE(std::ranges::any_of(outside, is_wireguard)) << describe(outside);
  for (const auto& packet : outside) {
    EXPECT_TRUE(is_wireguard(packet) || is_service_api(packet)) << packet.line;
  }
  // Inside the TUN: the ping and the DNS question in the clear, no WireGuard looping back in.
  (*tun)->stop();
  const auto inside = packets((*tun)->log());
  const auto target = std::string(ServiceWorld::kTargetAddress);
  const auto dns = fmt::format("{}.53", ServiceWorld::kDnsAddress);
  EXPECT_TRUE(std::ranges::any_of(inside, [&](const Packet& packet) {
    return packet.destination == target && packet.what.starts_with("ICMP echo request");
  })) << describe(inside);
  EXPECT_TRUE(std::ranges::any_of(inside, [&](const Packet& packet) {
    return packet.destination == dns;
  })) << describe(inside);
  EXPECT_FALSE(std::ranges::any_of(inside, is_wireguard)) << describe(inside);
  EXPECT_FALSE(std::ranges::any_of(inside, is_service_api)) << describe(inside);
}

class DisconnectTest : public ConnectionTest {
 protected:
  // Connects, brings the tunnel down with `disconnect`, and checks that the machine's routes,
  // rules and resolver are as before.
  void check_disconnect(const std::function<void()>& disconnect) {
    const std::string resolver_before = read_text(world_->resolv_conf());
    ASSERT_NO_FATAL_FAILURE(connect({{"kill_switch", false}}));
    ASSERT_THAT(read_text(world_->resolv_conf()),
                HasSubstr(fmt::format("nameserver {}", ServiceWorld::kDnsAddress)));
    ASSERT_THAT(tunnel_rules("-4"), Not(IsEmpty()));

    disconnect();
    // A disconnect asked for is no error.
    EXPECT_EQ(client_->status().value_or(netext::StatusReport{}),
              (netext::StatusReport{netext::VpnStatus::Disconnected, std::nullopt}));
    EXPECT_EQ(read_text(world_->resolv_conf()), resolver_before);
    for (const char* family : {"-4", "-6"}) {
      EXPECT_THAT(tunnel_rules(family), IsEmpty()) << family;
      const auto routes = in_machine({"ip", family, "route", "show", "table", "all"});
      EXPECT_THAT(routes.text, Not(HasSubstr("qvtun0"))) << family;
      EXPECT_THAT(routes.text, Not(HasSubstr("table 20822"))) << family;
    }
    EXPECT_THAT(in_machine({"ip", "-o", "address", "show", "dev", "qvtun0"}).text,
                Not(HasSubstr("inet")));
  }
};

TEST_F(DisconnectTest, ServiceStopRemovesRoutesAndRulesAndRestoresTheResolver) {
  check_disconnect([&] {
    const auto stopped =
        in_machine({QV_VPN_CTL_PROGRAM, "--socket", socket_path().native(), "stop"});
    EXPECT_EQ(stopped.status, 0) << stopped.text;
  });
}

TEST_F(DisconnectTest, AppRequestRemovesRoutesAndRulesAndRestoresTheResolver) {
  check_disconnect([&] {
    const auto answer = request({{"type", "disconnect"}});
    EXPECT_TRUE(answer.has_value()) << answer.error();
    // The core ends the VPN, and the provider then the system's tunnel.
    wait_until_down();
  });
}

}  // namespace
}  // namespace qv::e2e

namespace qv::e2e {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

TEST_F(ConnectionTest, AUserTheServiceDoesNotAllowReadsTheRefusal) {
  const auto refused =
      run_as(kNobody, kNogroup, {QV_VPN_CTL_PROGRAM, "--socket", socket_path().native(), "status"});
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.text, HasSubstr("this user may not use the VPN service"));
  // Who was refused stays in the service's log.
  EXPECT_THAT(extension_log(), HasSubstr("refused a caller: uid 65534"));

  // Allowed after a restart that names the user; the state folder carries over.
  extension_arguments_ = {"--allowed-uid", std::to_string(kNobody)};
  ASSERT_NO_FATAL_FAILURE(restart_extension());
  const auto allowed =
      run_as(kNobody, kNogroup, {QV_VPN_CTL_PROGRAM, "--socket", socket_path().native(), "status"});
  EXPECT_EQ(allowed.status, 0) << allowed.text;
}

}  // namespace
}  // namespace qv::e2e
