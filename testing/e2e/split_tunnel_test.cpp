/*
 * Connects the tunnel with one IPv4 range excluded, then pings the target and resolves its name
 * while the link's packets are captured. The capture's text, parsed after it stops, must show the
 * ping in the clear and no lookup outside WireGuard.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>

#include <algorithm>

#include "product_world.hpp"

namespace qv::e2e {
namespace {

using ::testing::HasSubstr;
using world::ServiceWorld;

using SplitTunnelTest = ProductWorld;

TEST_F(SplitTunnelTest, ExcludedRangeGoesAroundTheTunnelWhileDnsStaysInside) {
  const Json split = {{"enabled", true}, {"mode", "exclude"}, {"ip_ranges", {"198.51.100.0/24"}}};
  ASSERT_NO_FATAL_FAILURE(connect({{"kill_switch", false}, {"split_tunnel", split}}));

  auto veth = world_->capture(kIpv4Packets);
  ASSERT_TRUE(veth.has_value()) << veth.error();
  const auto ping = ping_target();
  EXPECT_EQ(ping.status, 0) << ping.text;
  const auto resolved = in_machine({"getent", "hosts", std::string(ServiceWorld::kTargetName)});
  EXPECT_EQ(resolved.status, 0) << resolved.text;
  EXPECT_THAT(resolved.text, HasSubstr(ServiceWorld::kTargetAddress));

  const auto outside = packets(veth->stop());
  const auto target = std::string(ServiceWorld::kTargetAddress);
  // A ping sent through the tunnel would appear here only as a WireGuard packet, so an echo
  // request still bearing the target's address proves it went around.
  EXPECT_TRUE(std::ranges::any_of(outside, [&](const Packet& packet) {
    return packet.destination == target && packet.what.starts_with("ICMP echo request");
  })) << describe(outside);
  // The DNS question for the name went inside the WireGuard packets.
  for (const auto& packet : outside) {
    // Replies carry the target as source, so both directions are accepted.
    const bool icmp_with_target = (packet.destination == target || packet.source == target) &&
                                  packet.what.starts_with("ICMP");
    EXPECT_TRUE(icmp_with_target || is_wireguard(packet) || is_service_api(packet)) << packet.line;
  }
  // The loop above would also pass with no tunnel traffic at all.
  EXPECT_TRUE(std::ranges::any_of(outside, is_wireguard)) << describe(outside);
}

}  // namespace
}  // namespace qv::e2e
