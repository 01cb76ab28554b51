/*
 * Checks how NetworkSettings become a tunnel plan of addresses, routes, rules, name servers and
 * MTU, and which input is refused with an error text. The prefix tests cover the parsing and
 * masking that the plan tests then rely on, because expected routes are written with the v4 and v6
 * helpers. A plan test starts from tunnel_settings(), a complete valid set, or fills in just the
 * fields it needs, and passes them with kIds to plan_tunnel(). The plans are compared as plain
 * values, with no network namespace set up.
 */
#include "tunnel_plan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "ip_prefix.hpp"

namespace qv::netext::network {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

IpPrefix v4(std::string_view address, int length) {
  const IpPrefix host = ipv4_prefix(address, "255.255.255.255").value();
  return IpPrefix::make(host.address(), static_cast<std::uint8_t>(length)).value();
}

IpPrefix v6(std::string_view address, int length) {
  return ipv6_prefix(address, length).value();
}

// The rule priority is a base: the first catch-all rule is expected one above it, at 0x5151.
const RoutingIds kIds{.table = 0x5156, .rule_priority = 0x5150, .socket_mark = 0x5156};

TEST(TunnelPlanPrefixes, MaskGivesItsPrefixLengthOnlyWhenContiguous) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"0.0.0.0", 0},
      {"128.0.0.0", 1},
      {"255.255.254.0", 23},
      {"255.255.255.0", 24},
      {"255.255.255.255", 32},
      {"255.0.255.0", std::nullopt},
      {"0.0.0.255", std::nullopt},
      {"255.255.255.254 ", std::nullopt},
      {"255.255.255", std::nullopt},
      {"ffff::", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [mask, length] : cases) {
    EXPECT_EQ(prefix_length_of_mask(mask), length) << mask;
  }
}

TEST(TunnelPlanPrefixes, NetworkClearsTheHostBitsAndTextShowsThePrefix) {
  EXPECT_EQ(v4("10.2.0.5", 24).network().to_string(), "10.2.0.0/24");
  // A /13 keeps the top five bits of the second octet. 2 is 00000010, so those five are zero and
  // the octet becomes 0.
  EXPECT_EQ(v4("10.2.255.255", 13).network().to_string(), "10.0.0.0/13");
  EXPECT_EQ(v4("10.2.0.5", 0).network().to_string(), "0.0.0.0/0");
  EXPECT_EQ(v4("10.2.0.5", 32).network().to_string(), "10.2.0.5/32");
  // 52 bits are three whole groups and the top four bits of the fourth. In 0003 those four are
  // zero, so the group disappears from the text.
  EXPECT_EQ(v6("fd00:1:2:3::ffff", 52).network().to_string(), "fd00:1:2::/52");
  EXPECT_EQ(v6("fd00::1", 128).network().to_string(), "fd00::1/128");
  EXPECT_TRUE(is_ipv6_link_local(v6("fe80::1", 64)));
  // Link-local is fe80::/10, so the first group runs from fe80 to febf, and fec0 is the first one
  // outside.
  EXPECT_TRUE(is_ipv6_link_local(v6("febf::1", 64)));
  EXPECT_FALSE(is_ipv6_link_local(v6("fec0::1", 64)));
}

TEST(TunnelPlanPrefixes, NameServersAreAddressesAndNothingMore) {
  for (const char* good : {"10.2.0.1", "2001:db8::53", "fe80::1%eth0"}) {
    EXPECT_TRUE(is_name_server_address(good)) << good;
  }
  // The newline case matters because a server text holding a line break could carry a resolver
  // option along with it. A zone needs a name without a slash, and only the IPv6 address may have
  // one.
  for (const char* bad : {"", "dns.example", "10.2.0.1 ", "10.2.0.1\noptions ndots:15", "fe80::1%",
                          "fe80::1%a/b", "10.2.0.1%eth0", "10.2.0"}) {
    EXPECT_FALSE(is_name_server_address(bad)) << bad;
  }
}

// Returns a fresh copy on each call, so a test can spoil one field without affecting another case.
NetworkSettings tunnel_settings() {
  NetworkSettings settings;
  settings.tunnel_remote_address = "198.18.0.2";
  settings.ipv4 = IPv4Settings{.addresses = {"10.2.0.5"},
                               .subnet_masks = {"255.255.255.255"},
                               .included_routes = {{"0.0.0.0", "0.0.0.0"}},
                               .excluded_routes = {{"192.168.1.0", "255.255.255.0"}}};
  settings.ipv6 = IPv6Settings{.addresses = {"fd00:7176:726c::1"},
                               .prefix_lengths = {128},
                               .included_routes = {{"::", 0}},
                               .excluded_routes = {}};
  settings.dns = DnsSettings{.servers = {"10.2.0.1"}, .match_domains = {""}};
  settings.mtu = 1280;
  return settings;
}

TEST(TunnelPlan, TunnelSettingsBecomeAddressesRoutesRulesDnsAndMtu) {
  const auto plan = plan_tunnel(tunnel_settings(), kIds);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_THAT(plan->addresses, ElementsAre(v4("10.2.0.5", 32), v6("fd00:7176:726c::1", 128)));
  // ElementsAre compares order too: included routes come first, IPv4 before IPv6, and excluded
  // ones follow as thrown routes.
  EXPECT_THAT(plan->routes, ElementsAre(TableRoute{v4("0.0.0.0", 0)}, TableRoute{v6("::", 0)},
                                        TableRoute{v4("192.168.1.0", 24), /*thrown=*/true}));
  const auto catch_all = catch_all_rules(kIds);
  ASSERT_EQ(catch_all.size(), 2u);
  EXPECT_EQ(catch_all[0].priority, 0x5151u);
  EXPECT_EQ(catch_all[0].unless_mark, 0x5156u);
  EXPECT_EQ(catch_all[0].table, 0x5156u);
  EXPECT_EQ(catch_all[1].family, AF_INET6);
  EXPECT_EQ(plan->rules, catch_all);
  EXPECT_THAT(plan->name_servers, ElementsAre("10.2.0.1"));
  EXPECT_EQ(plan->mtu, 1280);
}

TEST(TunnelPlan, RoutesLoseTheirHostBitsAndAppearOnce) {
  NetworkSettings settings;
  settings.ipv4 = IPv4Settings{
      .addresses = {"10.2.0.5"},
      .subnet_masks = {"255.255.255.0"},
      .included_routes = {{"10.9.8.7", "255.255.0.0"}, {"10.9.0.0", "255.255.0.0"}},
      .excluded_routes = {{"192.168.1.77", "255.255.255.0"}, {"192.168.1.0", "255.255.255.0"}}};
  const auto plan = plan_tunnel(settings, kIds);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_THAT(plan->addresses, ElementsAre(v4("10.2.0.5", 24)));  // the address keeps its bits
  EXPECT_THAT(plan->routes, ElementsAre(TableRoute{v4("10.9.0.0", 16)},
                                        TableRoute{v4("192.168.1.0", 24), /*thrown=*/true}));
  EXPECT_EQ(plan->rules, catch_all_rules(kIds));
  EXPECT_TRUE(plan->name_servers.empty());
  EXPECT_EQ(plan->mtu, std::nullopt);
}

TEST(TunnelPlan, ARangeBothIncludedAndExcludedIsExcludedAndALongerIncludedOneStays) {
  NetworkSettings settings;
  settings.ipv4 = IPv4Settings{};
  settings.ipv4->included_routes = {{"10.0.0.0", "255.0.0.0"}, {"10.1.0.0", "255.255.0.0"}};
  settings.ipv4->excluded_routes = {{"10.0.0.0", "255.0.0.0"}};
  settings.ipv6 = IPv6Settings{};
  settings.ipv6->included_routes = {{"::", 0}};
  settings.ipv6->excluded_routes = {{"::", 0}};
  const auto plan = plan_tunnel(settings, kIds);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_THAT(plan->routes,
              ElementsAre(TableRoute{v4("10.1.0.0", 16)}, TableRoute{v4("10.0.0.0", 8), true},
                          TableRoute{v6("::", 0), true}));
}

TEST(TunnelPlan, ATunnelAddressThatIsAGatewayOfTheMachineIsRefused) {
  struct Case {
    std::vector<IpPrefix> gateways;
    const char* error;  // none: accepted
  };
  const Case cases[] = {
      {{}, nullptr},
      {{v4("192.168.1.1", 32), v6("fe80::1", 128)}, nullptr},
      {{v4("10.2.0.5", 32)}, "the tunnel address 10.2.0.5 is the machine's gateway"},
      {{v4("192.168.1.1", 32), v6("fd00:7176:726c::1", 128)},
       "the tunnel address fd00:7176:726c::1 is the machine's gateway"},
      // The same bytes in the other family are another address.
      {{v6("a02:5::", 128)}, nullptr},
  };
  const auto plan = plan_tunnel(tunnel_settings(), kIds);
  ASSERT_TRUE(plan) << plan.error();
  for (const auto& c : cases) {
    const auto checked = check_gateways(*plan, c.gateways);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      // Stops the test on an unexpected success, since there would be no error text to read on the
      // next line.
      ASSERT_FALSE(checked) << c.error;
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

// The rules depend on the ids alone, so they are the same with empty settings as with full ones.
TEST(TunnelPlan, NoIpSettingsStillSendEverythingUnmarkedToOurTable) {
  const auto plan = plan_tunnel(NetworkSettings{}, kIds);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_TRUE(plan->addresses.empty());
  EXPECT_TRUE(plan->routes.empty());
  EXPECT_EQ(plan->rules, catch_all_rules(kIds));
}

TEST(TunnelPlan, RefusesWhatTheSystemCouldNotTakeAndNamesIt) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; the settings to
    // change come in by reference.
    void (*change)(NetworkSettings&);
    const char* error;
  };
  const Case cases[] = {
      {"mask missing", [](NetworkSettings& s) { s.ipv4->subnet_masks.clear(); },
       "1 IPv4 addresses with 0 subnet masks"},
      {"mask with holes", [](NetworkSettings& s) { s.ipv4->subnet_masks[0] = "255.0.255.0"; },
       "not a subnet mask: \"255.0.255.0\""},
      {"bad address", [](NetworkSettings& s) { s.ipv4->addresses[0] = "10.2.0"; },
       "not an IPv4 address: \"10.2.0\""},
      {"bad route", [](NetworkSettings& s) { s.ipv4->included_routes[0].destination = "x"; },
       "not an IPv4 address: \"x\""},
      {"prefix lengths missing", [](NetworkSettings& s) { s.ipv6->prefix_lengths.clear(); },
       "1 IPv6 addresses with 0 prefix lengths"},
      {"IPv6 prefix too long",
       [](NetworkSettings& s) { s.ipv6->included_routes[0].prefix_length = 129; },
       "not an IPv6 prefix length: 129"},
      {"IPv4 address as IPv6", [](NetworkSettings& s) { s.ipv6->addresses[0] = "10.2.0.5"; },
       "not an IPv6 address: \"10.2.0.5\""},
      {"resolver directive",
       [](NetworkSettings& s) { s.dns->servers.push_back("1.1.1.1\noptions ndots:15"); },
       "not a DNS server address"},
      {"MTU zero", [](NetworkSettings& s) { s.mtu = 0; }, "not an MTU: 0"},
  };
  for (const auto& c : cases) {
    // Starting from valid settings leaves the single change as the only reason for a refusal.
    NetworkSettings settings = tunnel_settings();
    c.change(settings);
    const auto plan = plan_tunnel(settings, kIds);
    ASSERT_FALSE(plan) << c.name;
    // A substring match lets the message say more than the expected part, as in the resolver
    // directive case, where the rejected text isn't spelled out.
    EXPECT_THAT(plan.error(), HasSubstr(c.error)) << c.name;
  }
}

}  // namespace
}  // namespace qv::netext::network
