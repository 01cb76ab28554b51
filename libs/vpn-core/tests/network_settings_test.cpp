/*
 * Turns block and WireGuard settings into JSON and compares the whole text, so a changed key
 * order, a missing field or an extra route fails as surely as a wrong value.
 */
#include "qv/vpn_core/network_settings.hpp"

#include <gtest/gtest.h>

#include "host_test_support.hpp"

namespace qv::vpn_core::host {
namespace {

using testing::wireguard_config;

// Both address families are routed into the block whatever the flag says; `kill_switch` is the one
// field that differs between the two texts.
TEST(BlockSettings, AreFixedButForTheKillSwitch) {
  EXPECT_EQ(to_json(block_settings(false)),
            R"({"mode":"block","remote_address":"127.0.0.1",)"
            R"("addresses":["10.255.255.254/32","fd00:7176:726c::1/128"],)"
            R"("included_routes":["0.0.0.0/0","::/0"],"excluded_routes":[],"dns_servers":[],)"
            R"("mtu":1280,"kill_switch":false})");
  EXPECT_EQ(to_json(block_settings(true)),
            R"({"mode":"block","remote_address":"127.0.0.1",)"
            R"("addresses":["10.255.255.254/32","fd00:7176:726c::1/128"],)"
            R"("included_routes":["0.0.0.0/0","::/0"],"excluded_routes":[],"dns_servers":[],)"
            R"("mtu":1280,"kill_switch":true})");
}

struct WireGuardCase {
  const char* name;
  tunnel::TunnelConfig config;
  bool kill_switch;
  const char* json;
};

TEST(WireGuardSettings, HoldIpv6InTheTunnelWhenTheConfigurationHasNone) {
  const WireGuardCase cases[] = {
      {"ipv4 only: both placeholders added",
       wireguard_config({"10.2.0.2/32"}, {"0.0.0.0/0"}, {"10.2.0.1"}, "203.0.113.5:51820", 1380),
       false,
       R"({"mode":"tunnel","remote_address":"203.0.113.5",)"
       R"("addresses":["10.2.0.2/32","fd00:7176:726c::1/128"],)"
       R"("included_routes":["0.0.0.0/0","::/0"],"excluded_routes":[],)"
       R"("dns_servers":["10.2.0.1"],"mtu":1380,"kill_switch":false})"},
      {"ipv6 address and route: nothing added",
       wireguard_config({"10.2.0.2/32", "fd7a:115c::2/128"}, {"0.0.0.0/1", "2000::/3"},
                        {"10.2.0.1", "2001:db8::53"}, "[2001:db8::5]:51820", 1280),
       true,
       R"({"mode":"tunnel","remote_address":"2001:db8::5",)"
       R"("addresses":["10.2.0.2/32","fd7a:115c::2/128"],)"
       R"("included_routes":["0.0.0.0/1","2000::/3"],"excluded_routes":[],)"
       R"("dns_servers":["10.2.0.1","2001:db8::53"],"mtu":1280,"kill_switch":true})"},
      {"ipv6 address, ipv4 routes: the route added",
       wireguard_config({"fd7a:115c::2/128"}, {"10.0.0.0/8"}, {}, "198.51.100.7:443", 1420), false,
       R"({"mode":"tunnel","remote_address":"198.51.100.7",)"
       R"("addresses":["fd7a:115c::2/128"],"included_routes":["10.0.0.0/8","::/0"],)"
       R"("excluded_routes":[],"dns_servers":[],"mtu":1420,"kill_switch":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(wireguard_settings(c.config, c.kill_switch)), c.json) << c.name;
  }
}

}  // namespace
}  // namespace qv::vpn_core::host
