/*
 * Checks how kernel link and route entries become a Path, and how a Path is judged to run through
 * the tunnel. Hand-made entries replace the kernel, so these tests need no network namespace. One
 * table of links serves both halves: compute_path reads it together with each case's routes, and
 * path_interface looks up single indexes in it. The vpn_active cases build their Path directly.
 */
#include "path_state.hpp"

#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>

namespace qv::netext::network {
namespace {

// A link with carrier: IFF_UP alone says only that it was switched on, which is what eth1 below
// has, and a default route through eth1 makes no path.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING | IFF_LOWER_UP;

// Routes refer to these by index, not by position. Index 42 is left free on purpose: the tests use
// it for an interface that has disappeared.
const std::vector<LinkEntry> kLinks = {
    {.index = 1,
     .name = "lo",
     .flags = kUp | IFF_LOOPBACK,
     .arp_type = ARPHRD_LOOPBACK,
     .mtu = 65536},
    {.index = 2, .name = "eth0", .flags = kUp, .arp_type = ARPHRD_ETHER, .mtu = 1500},
    {.index = 3, .name = "wlan0", .flags = kUp, .arp_type = ARPHRD_ETHER, .mtu = 1500},
    {.index = 4, .name = "qvtun0", .flags = kUp, .arp_type = ARPHRD_NONE, .mtu = 1500},
    {.index = 5,
     .name = "eth1",
     .flags = IFF_UP,
     .arp_type = ARPHRD_ETHER,
     .mtu = 1500},                                                                    // no carrier
    {.index = 6, .name = "eth2", .flags = 0, .arp_type = ARPHRD_ETHER, .mtu = 1500},  // down
    {.index = 7, .name = "ppp0", .flags = kUp, .arp_type = ARPHRD_PPP, .mtu = 1500},
};

// Several interfaces make one multipath route; a blackhole route has none.
RouteEntry default_via(std::vector<int> interfaces, std::uint32_t table = RT_TABLE_MAIN,
                       std::uint8_t type = RTN_UNICAST, int family = AF_INET) {
  RouteEntry route;
  route.table = table;
  route.type = type;
  route.destination = any_prefix(family);
  route.interfaces = std::move(interfaces);
  return route;
}

// The link type cannot tell wifi from wired, as wlan0 and eth0 are both ARPHRD_ETHER, so
// compute_path is given this question to ask by name.
bool wireless(const std::string& name) {
  return name.starts_with("wlan");
}

TEST(PathState, DefaultRoutesOfTheMainTableThroughUsableInterfacesMakeThePath) {
  RouteEntry subnet = default_via({2});
  // Still the main table and the usable eth0, but prefix length 24, so the destination alone is
  // why this route makes no path.
  subnet.destination = IpPrefix::make(subnet.destination.address(), 24).value();
  struct Case {
    const char* name;
    std::vector<RouteEntry> routes;
    Path path;
  };
  const Case cases[] = {
      {"no routes", {}, {}},
      {"wired", {default_via({2})}, {.satisfied = true, .uses_wired = true}},
      {"IPv6 only",
       {default_via({2}, RT_TABLE_MAIN, RTN_UNICAST, AF_INET6)},
       {.satisfied = true, .uses_wired = true}},
      {"wifi and wired",
       {default_via({3}), default_via({2})},
       {.satisfied = true, .uses_wifi = true, .uses_wired = true}},
      {"multipath",
       {default_via({3, 2})},
       {.satisfied = true, .uses_wifi = true, .uses_wired = true}},
      {"other kind", {default_via({7})}, {.satisfied = true}},
      {"the tunnel's own interface", {default_via({4})}, {}},
      {"no carrier", {default_via({5})}, {}},
      {"interface down", {default_via({6})}, {}},
      {"interface gone", {default_via({42})}, {}},
      {"another table", {default_via({2}, 0x5156)}, {}},
      {"blackhole", {default_via({}, RT_TABLE_MAIN, RTN_BLACKHOLE)}, {}},
      {"not a default route", {subnet}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_path(kLinks, c.routes, "qvtun0", wireless), c.path) << c.name;
  }
}

}  // namespace
}  // namespace qv::netext::network

namespace qv::netext {
namespace {

TEST(PathState, TheVpnIsActiveWhenThePathLeavesThroughOurTunnel) {
  struct Case {
    const char* name;
    bool satisfied;
    std::optional<PathInterface> first;
    bool active;
  };
  // Active needs all three: a satisfied path, link type ARPHRD_NONE, and a name that begins as
  // ours do. Each failing row breaks just one of them; "myqvtun" contains the name but does not
  // begin with it.
  const Case cases[] = {
      {"our TUN", true, PathInterface{"qvtun0", ARPHRD_NONE}, true},
      {"a utun", true, PathInterface{"utun3", ARPHRD_NONE}, true},
      {"unsatisfied", false, PathInterface{"qvtun0", ARPHRD_NONE}, false},
      {"no first interface", true, std::nullopt, false},
      {"wired", true, PathInterface{"eth0", ARPHRD_ETHER}, false},
      {"another VPN's TUN", true, PathInterface{"tun0", ARPHRD_NONE}, false},
      {"our name on a tap", true, PathInterface{"qvtun0", ARPHRD_ETHER}, false},
      {"the name not at the start", true, PathInterface{"myqvtun", ARPHRD_NONE}, false},
  };
  for (const auto& c : cases) {
    const Path path{.satisfied = c.satisfied, .first_interface = c.first};
    EXPECT_EQ(vpn_active(path), c.active) << c.name;
  }
}

TEST(PathState, TheFirstInterfaceIsTheLinkOfTheRoutesIndex) {
  EXPECT_EQ(network::path_interface(network::kLinks, 4), (PathInterface{"qvtun0", ARPHRD_NONE}));
  EXPECT_EQ(network::path_interface(network::kLinks, 2), (PathInterface{"eth0", ARPHRD_ETHER}));
  EXPECT_EQ(network::path_interface(network::kLinks, 42), std::nullopt);  // gone meanwhile
  // Without an index there is nothing to look up, and the answer is the same as for a link that is
  // gone.
  EXPECT_EQ(network::path_interface(network::kLinks, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace qv::netext
