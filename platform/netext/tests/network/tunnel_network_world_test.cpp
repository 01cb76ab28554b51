/*
 * Runs TunnelNetwork against a real kernel inside a network namespace and checks its effects from
 * outside: what the ip program lists, what resolv.conf contains, and where UDP packets really go.
 * Most tests create the TUN, apply settings, and compare rules, routes and addresses with exact
 * lists, so leftovers fail as well as omissions. The traffic tests send from marked and unmarked
 * sockets, then look for the packet either on the TUN's descriptor or at a listener in the
 * internet namespace. Others cover reapplying, clearing, leftovers of an earlier run, and a device
 * that is still held.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "qv/netext/tunnel_network.hpp"
#include "world_fixture.hpp"

namespace qv::netext {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::send_udp;
using testing::udp_listener;
using ::testing::UnorderedElementsAre;

constexpr std::uint16_t kPort = 5353;
// Ends without a newline on purpose: a restore that rewrote the text, even only to end its last
// line, would not compare equal.
const std::string kResolvOriginal = "# the machine's own\nnameserver 198.18.0.2\nsearch lan";

NetworkSettings tunnel_settings() {
  NetworkSettings settings;
  settings.tunnel_remote_address = "198.18.0.2";
  settings.ipv4 = IPv4Settings{.addresses = {"10.2.0.5"},
                               .subnet_masks = {"255.255.255.255"},
                               .included_routes = {{"0.0.0.0", "0.0.0.0"}},
                               .excluded_routes = {{"198.18.0.0", "255.255.255.0"}}};
  settings.ipv6 = IPv6Settings{.addresses = {"fd00:7176:726c::5"},
                               .prefix_lengths = {64},
                               .included_routes = {{"::", 0}},
                               .excluded_routes = {{"2001:db8:aa::", 48}}};
  settings.dns = DnsSettings{.servers = {"10.2.0.1"}, .match_domains = {""}};
  settings.mtu = 1280;
  return settings;
}

// What the core's kill switch applies.
NetworkSettings block_settings() {
  NetworkSettings settings;
  settings.tunnel_remote_address = "127.0.0.1";
  // Both families are included whole and nothing is excluded. DNS and MTU are left unset, so
  // applying this must not touch resolv.conf.
  settings.ipv4 = IPv4Settings{.addresses = {"10.255.255.254"},
                               .subnet_masks = {"255.255.255.255"},
                               .included_routes = {{"0.0.0.0", "0.0.0.0"}},
                               .excluded_routes = {}};
  settings.ipv6 = IPv6Settings{.addresses = {"fd00:7176:726c::1"},
                               .prefix_lengths = {128},
                               .included_routes = {{"::", 0}},
                               .excluded_routes = {}};
  return settings;
}

class TunnelNetworkWorld : public testing::MachineWorld {
 protected:
  void SetUp() override {
    MachineWorld::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A file in the world's own directory, handed over in create(), so the tests do not rewrite
    // the resolv.conf of the machine they run on.
    resolv_conf_ = world_->directory() / "resolv.conf";
    std::ofstream(resolv_conf_, std::ios::binary) << kResolvOriginal;
  }

  std::unique_ptr<TunnelNetwork> create() {
    TunnelNetworkOptions options;
    options.resolv_conf = resolv_conf_;
    auto network = TunnelNetwork::create(options);
    EXPECT_TRUE(network) << network.error();
    return network ? std::move(*network) : nullptr;
  }

  std::string resolv_conf() const {
    std::ifstream in(resolv_conf_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Our rules as `ip rule` writes them, for one family.
  std::vector<std::string> rules(const char* family) const {
    std::vector<std::string> texts;
    for (const auto& rule : ip_json({family, "rule", "show"})) {
      const int priority = rule.value("priority", 0);
      // ip prints decimal numbers: 0x5150 is 20816 and 0x5151 is 20817. Rules of other priorities,
      // such as the kernel's own, are skipped. A result reads "20817: not fwmark 0x5156 lookup
      // 20822".
      if (priority != 0x5150 && priority != 0x5151) continue;
      std::string text = fmt::format("{}:", priority);
      if (rule.contains("not")) text += " not";
      if (rule.contains("fwmark")) text += " fwmark " + rule["fwmark"].get<std::string>();
      if (rule.contains("dst")) {
        text += fmt::format(" to {}/{}", rule["dst"].get<std::string>(), rule.value("dstlen", -1));
      }
      text += " lookup " + rule.value("table", std::string("?"));
      texts.push_back(text);
    }
    return texts;
  }

  // The routes of our table: "<destination> dev <interface>", or "<type> <destination>" for
  // a route of another type than unicast.
  std::vector<std::string> routes(const char* family) const {
    std::vector<std::string> texts;
    for (const auto& route : ip_json({family, "route", "show", "table", "20822"})) {
      const std::string destination = route.value("dst", std::string("?"));
      if (route.contains("type")) {
        texts.push_back(route["type"].get<std::string>() + " " + destination);
      } else {
        texts.push_back(destination + " dev " + route.value("dev", std::string("?")));
      }
    }
    return texts;
  }

  // The TUN's addresses other than link-local ones: "<address>/<length>".
  std::vector<std::string> addresses() const {
    std::vector<std::string> texts;
    for (const auto& link : ip_json({"addr", "show", "dev", "qvtun0"})) {
      for (const auto& info : link["addr_info"]) {
        // The kernel may give an interface that is up an IPv6 link-local address of its own, which
        // is not part of the settings.
        if (info.value("scope", "") == "link") continue;
        texts.push_back(
            fmt::format("{}/{}", info["local"].get<std::string>(), info["prefixlen"].get<int>()));
      }
    }
    return texts;
  }

  nlohmann::json link() const { return ip_json({"link", "show", "dev", "qvtun0"}).at(0); }

  std::filesystem::path resolv_conf_;
};

TEST_F(TunnelNetworkWorld, AppliesAddressesMtuRoutesRulesAndDnsOnce) {
  auto network = create();
  ASSERT_TRUE(network);
  EXPECT_EQ(network->interface_name(), "qvtun0");
  // Applying the same settings again changes nothing and duplicates nothing.
  for (int i = 0; i < 2; ++i) {
    auto applied = network->apply(tunnel_settings());
    ASSERT_TRUE(applied) << applied.error();
  }
  const auto tun = link();
  EXPECT_EQ(tun["mtu"], 1280);
  EXPECT_THAT(tun["flags"].get<std::vector<std::string>>(), ::testing::Contains("UP"));
  EXPECT_THAT(addresses(), UnorderedElementsAre("10.2.0.5/32", "fd00:7176:726c::5/64"));
  // A throw route ends the lookup in this table, and the kernel goes on to the next rule. That is
  // how an excluded range reaches the main table without a copy of the main table's routes.
  EXPECT_THAT(routes("-4"), UnorderedElementsAre("default dev qvtun0", "throw 198.18.0.0/24"));
  EXPECT_THAT(routes("-6"), UnorderedElementsAre("default dev qvtun0", "throw 2001:db8:aa::/48"));
  // The rule sends packets without the mark to our table. A socket that sets mark 0x5156 skips it
  // and uses the machine's normal routes.
  EXPECT_THAT(rules("-4"), ElementsAre("20817: not fwmark 0x5156 lookup 20822"));
  EXPECT_THAT(rules("-6"), ElementsAre("20817: not fwmark 0x5156 lookup 20822"));
  EXPECT_THAT(resolv_conf(), ::testing::HasSubstr("\nnameserver 10.2.0.1\n"));
}

TEST_F(TunnelNetworkWorld, UnmarkedTrafficEntersTheTunAndMarkedOrExcludedTrafficGoesAround) {
  auto network = create();
  ASSERT_TRUE(network);
  ASSERT_TRUE(network->apply(tunnel_settings()));
  const auto listener = udp_listener(*internet_, kPort);

  EXPECT_EQ(send_udp("203.0.113.7", kPort, /*marked=*/false), "");
  // A packet routed into the TUN can be read from its descriptor. Its source shows that the kernel
  // also picked the tunnel's address for the unbound socket.
  const auto packet = testing::wait_for_udp(network->tun_fd(), "203.0.113.7");
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->source, "10.2.0.5");
  EXPECT_EQ(send_udp("2001:db8:bb::1", kPort, false), "");
  EXPECT_TRUE(testing::wait_for_udp(network->tun_fd(), "2001:db8:bb::1"));

  EXPECT_EQ(send_udp("203.0.113.7", kPort, /*marked=*/true), "");
  EXPECT_TRUE(testing::receives(listener.get()));
  // The excluded 198.18.0.0/24 leaves through the main table even unmarked.
  EXPECT_EQ(send_udp("198.18.0.2", kPort, false), "");
  EXPECT_TRUE(testing::receives(listener.get()));
  // The unmarked packet to this address was already taken off the descriptor above, so one found
  // now would be the marked one.
  EXPECT_EQ(testing::queued_udp(network->tun_fd(), "203.0.113.7"), 0);
  EXPECT_EQ(testing::queued_udp(network->tun_fd(), "198.18.0.2"), 0);
}

TEST_F(TunnelNetworkWorld, AnExcludedRangeWinsOverTheSameIncludedOneButNotOverALongerOne) {
  auto network = create();
  ASSERT_TRUE(network);
  NetworkSettings settings = tunnel_settings();
  settings.ipv4->included_routes = {
      {"0.0.0.0", "0.0.0.0"}, {"198.18.0.0", "255.255.255.0"}, {"203.0.113.7", "255.255.255.255"}};
  settings.ipv4->excluded_routes = {{"198.18.0.0", "255.255.255.0"},
                                    {"203.0.113.0", "255.255.255.0"}};
  auto applied = network->apply(settings);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_THAT(routes("-4"), UnorderedElementsAre("default dev qvtun0", "203.0.113.7 dev qvtun0",
                                                 "throw 198.18.0.0/24", "throw 203.0.113.0/24"));
  const auto listener = udp_listener(*internet_, kPort);

  EXPECT_EQ(send_udp("198.18.0.2", kPort, false), "");
  EXPECT_TRUE(testing::receives(listener.get()));
  EXPECT_EQ(send_udp("203.0.113.7", kPort, false), "");
  EXPECT_TRUE(testing::wait_for_udp(network->tun_fd(), "203.0.113.7"));
  EXPECT_EQ(testing::queued_udp(network->tun_fd(), "198.18.0.2"), 0);
}

TEST_F(TunnelNetworkWorld, ManyExcludedRangesComeAndGoTogether) {
  auto network = create();
  ASSERT_TRUE(network);
  // More ranges than one write to the kernel carries, in both families.
  NetworkSettings settings = tunnel_settings();
  settings.ipv4->excluded_routes.clear();
  settings.ipv6->excluded_routes.clear();
  for (int i = 0; i < 1500; ++i) {
    settings.ipv4->excluded_routes.push_back(
        {fmt::format("10.{}.{}.0", 100 + i / 256, i % 256), "255.255.255.0"});
    settings.ipv6->excluded_routes.push_back({fmt::format("2001:db8:{:x}::", i), 48});
  }
  settings.ipv4->excluded_routes.push_back({"198.18.0.0", "255.255.255.0"});
  auto applied = network->apply(settings);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(routes("-4").size(), 1502u);
  EXPECT_EQ(routes("-6").size(), 1501u);
  const auto listener = udp_listener(*internet_, kPort);
  // The last range in the list has to work too, which shows that the routes after the first write
  // also took effect.
  EXPECT_EQ(send_udp("198.18.0.2", kPort, false), "");
  EXPECT_TRUE(testing::receives(listener.get()));

  applied = network->apply(tunnel_settings());
  ASSERT_TRUE(applied) << applied.error();
  // Going back to the short settings removes all the generated ranges and leaves exactly the usual
  // two routes per family.
  EXPECT_THAT(routes("-4"), UnorderedElementsAre("default dev qvtun0", "throw 198.18.0.0/24"));
  EXPECT_THAT(routes("-6"), UnorderedElementsAre("default dev qvtun0", "throw 2001:db8:aa::/48"));
  network->clear();
  EXPECT_THAT(routes("-4"), IsEmpty());
  EXPECT_THAT(routes("-6"), IsEmpty());
}

TEST_F(TunnelNetworkWorld, ATunnelAddressEqualToTheMachinesGatewayIsRefusedBeforeAnyChange) {
  auto network = create();
  ASSERT_TRUE(network);
  NetworkSettings settings = tunnel_settings();
  settings.ipv4->addresses = {"10.2.0.5", "198.18.0.2"};
  settings.ipv4->subnet_masks = {"255.255.255.255", "255.255.255.0"};
  auto applied = network->apply(settings);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "the tunnel address 198.18.0.2 is the machine's gateway");
  EXPECT_THAT(addresses(), IsEmpty());
  // Looks through all tables, because the kernel adds local and subnet routes by itself when an
  // address is set; none may name the TUN.
  EXPECT_THAT(ip_json({"-4", "route", "show", "table", "all"}).dump(),
              ::testing::Not(::testing::HasSubstr("qvtun0")));
  EXPECT_THAT(rules("-4"), IsEmpty());
  EXPECT_EQ(resolv_conf(), kResolvOriginal);
  // The machine can still reach the outside: its default route through the same gateway is
  // untouched.
  EXPECT_EQ(ip_json({"-4", "route", "show", "default"}).at(0).value("gateway", ""), "198.18.0.2");
}

TEST_F(TunnelNetworkWorld, BlockSettingsSendEverythingUnmarkedIntoTheTun) {
  auto network = create();
  ASSERT_TRUE(network);
  auto applied = network->apply(block_settings());
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(resolv_conf(), kResolvOriginal);  // no DNS servers: the file is left alone
  const auto listener = udp_listener(*internet_, kPort);

  // Even the directly connected neighbour is out of reach for unmarked sockets.
  EXPECT_EQ(send_udp("198.18.0.2", kPort, false), "");
  // With nothing excluded, our table's default route also covers the link's own subnet, and the
  // rule is consulted before the main table.
  const auto packet = testing::wait_for_udp(network->tun_fd(), "198.18.0.2");
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->source, "10.255.255.254");
  EXPECT_EQ(send_udp("2001:db8::1", kPort, false), "");
  const auto packet6 = testing::wait_for_udp(network->tun_fd(), "2001:db8::1");
  ASSERT_TRUE(packet6);
  EXPECT_EQ(packet6->source, "fd00:7176:726c::1");

  // A marked socket still talks to the outside, replies included.
  const auto marked = testing::udp_socket("198.18.0.2", /*marked=*/true);
  EXPECT_EQ(testing::send_to(marked.get(), "198.18.0.2", kPort), "");
  // The listener sends the packet back to its sender, so the marked socket gets an answer only if
  // the way in works as well, not just the way out.
  EXPECT_TRUE(testing::echo(listener.get()));
  EXPECT_TRUE(testing::receives(marked.get()));
  EXPECT_EQ(testing::queued_udp(network->tun_fd(), "198.18.0.2"), 0);
}

TEST_F(TunnelNetworkWorld, ReapplyingReplacesTheSettingsOnTheSameTun) {
  auto network = create();
  ASSERT_TRUE(network);
  // Descriptor and index are remembered because an engine may still be reading from the TUN:
  // reapplying must change the device, not replace it.
  const int fd = network->tun_fd();
  const unsigned index = ::if_nametoindex("qvtun0");
  NetworkSettings first = tunnel_settings();
  first.ipv4->addresses = {"10.2.0.5"};
  first.ipv4->subnet_masks = {"255.255.255.0"};
  // This range is missing from the second settings, so its route has to disappear and not merely
  // be joined by the new ones.
  first.ipv4->included_routes = {{"10.0.0.0", "255.0.0.0"}};
  ASSERT_TRUE(network->apply(first));

  // A new address in the same subnet: the old one was primary, the new one secondary.
  NetworkSettings second = tunnel_settings();
  second.ipv4->addresses = {"10.2.0.6"};
  second.ipv4->subnet_masks = {"255.255.255.0"};
  second.ipv4->included_routes = {{"172.16.0.0", "255.240.0.0"}, {"0.0.0.0", "0.0.0.0"}};
  second.ipv4->excluded_routes = {};
  second.ipv6.reset();
  second.dns->servers = {"10.2.0.2"};
  second.mtu.reset();
  auto applied = network->apply(second);
  ASSERT_TRUE(applied) << applied.error();

  EXPECT_EQ(network->tun_fd(), fd);
  EXPECT_EQ(::if_nametoindex("qvtun0"), index);
  EXPECT_EQ(link()["mtu"], 1500);  // no MTU given: the device's own again
  EXPECT_THAT(addresses(), ElementsAre("10.2.0.6/24"));
  EXPECT_THAT(routes("-4"), UnorderedElementsAre("default dev qvtun0", "172.16.0.0/12 dev qvtun0"));
  // The second settings have no IPv6 part, so its routes go while the IPv6 rule stays. A lookup in
  // the empty table finds nothing and goes on to the next rule.
  EXPECT_THAT(routes("-6"), IsEmpty());
  EXPECT_THAT(rules("-4"), ElementsAre("20817: not fwmark 0x5156 lookup 20822"));
  EXPECT_THAT(rules("-6"), ElementsAre("20817: not fwmark 0x5156 lookup 20822"));
  EXPECT_THAT(resolv_conf(), ::testing::HasSubstr("\nnameserver 10.2.0.2\n"));
  EXPECT_THAT(resolv_conf(), ::testing::Not(::testing::HasSubstr("10.2.0.1")));
}

// A new session may get another address of the same subnet. Deleting the old address, which
// the kernel holds as the subnet's primary, must not take the new one with it: a TUN without an
// IPv4 address loses every route through it, silently, and until the routes are back what
// was meant for the tunnel (its DNS server included) leaves by the machine's default route.
TEST_F(TunnelNetworkWorld, ANewAddressInTheSameSubnetKeepsTheTunnelsRoutesThroughout) {
  auto network = create();
  ASSERT_TRUE(network);
  const int index = static_cast<int>(::if_nametoindex("qvtun0"));
  NetworkSettings settings = tunnel_settings();
  settings.ipv4->subnet_masks = {"255.255.255.0"};
  // The tunnel's DNS server gets a host route of its own, so the test watches a specific route
  // through the TUN besides the default one.
  settings.ipv4->included_routes = {{"0.0.0.0", "0.0.0.0"}, {"10.2.0.1", "255.255.255.255"}};
  ASSERT_TRUE(network->apply(settings));

  for (const char* address : {"10.2.0.6", "10.2.0.5"}) {
    SCOPED_TRACE(address);
    // Opened before apply, so that the kernel's announcements of each step are caught. Comparing
    // only the final state would miss an address or route that was lost for a moment and put back.
    testing::NetlinkEvents events;
    // Replays the announcements: the set holds the TUN's IPv4 addresses as they stand after each
    // event, beginning with the one already set.
    std::set<std::string> held = {settings.ipv4->addresses.front()};
    settings.ipv4->addresses = {address};
    auto applied = network->apply(settings);
    ASSERT_TRUE(applied) << applied.error();

    std::size_t fewest = held.size();
    for (const auto& event : events.take()) {
      if (event.family != AF_INET) continue;
      if (event.kind == testing::NetlinkEvent::Kind::Route) {
        // The routes stay as they were, which the kernel does not announce: one announced in
        // our table was lost and put back.
        EXPECT_NE(event.table, 0x5156u)
            << (event.added ? "added " : "deleted ")
            << (event.prefix_length == 0 ? "default" : event.destination);
        continue;
      }
      // Address events of other interfaces say nothing about the tunnel.
      if (event.interface_index != index) continue;
      if (event.added) {
        held.insert(event.destination);
      } else {
        held.erase(event.destination);
      }
      // The lowest number of addresses at any point. Adding .6 before deleting .5 goes 1, 2, 1 and
      // gives 1; deleting first would go 1, 0, 1 and give 0.
      fewest = std::min(fewest, held.size());
    }
    EXPECT_EQ(fewest, 1u);
    EXPECT_THAT(held, ElementsAre(address));
    EXPECT_THAT(addresses(),
                UnorderedElementsAre(std::string(address) + "/24", "fd00:7176:726c::5/64"));
    EXPECT_THAT(routes("-4"), UnorderedElementsAre("default dev qvtun0", "10.2.0.1 dev qvtun0",
                                                   "throw 198.18.0.0/24"));
  }
}

TEST_F(TunnelNetworkWorld, ClearAndDestructionUndoEverythingButTheTun) {
  auto network = create();
  ASSERT_TRUE(network);
  struct stat before {};
  ::stat(resolv_conf_.c_str(), &before);
  ASSERT_TRUE(network->apply(tunnel_settings()));
  network->clear();
  EXPECT_EQ(resolv_conf(), kResolvOriginal);
  struct stat after {};
  ::stat(resolv_conf_.c_str(), &after);
  // The same inode means the file was rewritten in place rather than replaced by a new one, both
  // when applying and when clearing.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_THAT(rules("-4"), IsEmpty());
  EXPECT_THAT(rules("-6"), IsEmpty());
  EXPECT_THAT(routes("-4"), IsEmpty());
  EXPECT_THAT(routes("-6"), IsEmpty());
  EXPECT_THAT(addresses(), IsEmpty());
  EXPECT_NE(::if_nametoindex("qvtun0"), 0u);  // the TUN stays

  // The settings come back on the same device; destroying the object undoes them too.
  ASSERT_TRUE(network->apply(tunnel_settings()));
  EXPECT_THAT(routes("-4"), UnorderedElementsAre("default dev qvtun0", "throw 198.18.0.0/24"));
  // Applied settings are still in force here, so the destructor alone has to undo them.
  network.reset();
  EXPECT_EQ(resolv_conf(), kResolvOriginal);
  EXPECT_THAT(rules("-4"), IsEmpty());
  // Unlike clear(), destruction also gives up the TUN's descriptor, and the device goes with it.
  EXPECT_EQ(::if_nametoindex("qvtun0"), 0u);
}

TEST_F(TunnelNetworkWorld, CreateRemovesWhatACrashedRunLeftAndNothingElse) {
  // The first rule is exactly what apply adds. The next two differ in mark, destination or table
  // but use our priorities 20817 and 20816, and are expected to go as well: the priority is what
  // counts.
  ip({"-4", "rule", "add", "prio", "20817", "not", "fwmark", "0x5156", "lookup", "20822"});
  ip({"-4", "rule", "add", "prio", "20817", "fwmark", "0x1", "lookup", "20822"});
  ip({"-6", "rule", "add", "prio", "20816", "to", "2001:db8::/32", "lookup", "main"});
  ip({"-4", "rule", "add", "prio", "100", "to", "192.0.2.0/24", "lookup", "main"});
  // These three routes are in our table, two of them throw routes. A throw route names no device,
  // so it would not vanish along with the TUN of a run that ended without clearing.
  ip({"route", "add", "192.0.2.0/24", "dev", "lo", "table", "20822"});
  ip({"route", "add", "throw", "198.51.100.0/24", "table", "20822"});
  ip({"-6", "route", "add", "throw", "2001:db8:aa::/48", "table", "20822"});
  // The neighbouring table 20823 and the rule of priority 100 belong to someone else and must
  // survive, as the last two checks confirm.
  ip({"route", "add", "192.0.2.0/24", "dev", "lo", "table", "20823"});
  auto network = create();
  ASSERT_TRUE(network);
  EXPECT_THAT(rules("-4"), IsEmpty());
  EXPECT_THAT(rules("-6"), IsEmpty());
  EXPECT_THAT(routes("-4"), IsEmpty());
  EXPECT_THAT(routes("-6"), IsEmpty());
  EXPECT_EQ(ip_json({"-4", "rule", "show", "prio", "100"}).size(), 1u);
  EXPECT_EQ(ip_json({"-4", "route", "show", "table", "20823"}).size(), 1u);
}

TEST_F(TunnelNetworkWorld, RefusedSettingsSayWhy) {
  auto network = create();
  ASSERT_TRUE(network);
  NetworkSettings settings = tunnel_settings();
  settings.mtu = 10;  // below what any device takes
  auto applied = network->apply(settings);
  ASSERT_FALSE(applied);
  EXPECT_THAT(applied.error(), ::testing::HasSubstr("MTU 10"));
  TunnelNetworkOptions no_wait;
  // With no time to wait, the first refusal is final. The device is busy because the network
  // object above still holds qvtun0.
  no_wait.busy_wait = {};
  EXPECT_EQ(TunnelNetwork::create(no_wait).error(),
            "creating the TUN device qvtun0: Device or resource busy");
}

// The last session's engine may let go of its device after the next session began: the
// device is waited for, within the bound.
TEST_F(TunnelNetworkWorld, ADeviceStillHeldIsWaitedForWithinTheBound) {
  auto held = machine_->open_tun("qvtun0");
  ASSERT_TRUE(held);
  // Lets go of the device from another thread, because create() blocks this one while it waits.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held->reset();
  });
  TunnelNetworkOptions options;
  options.resolv_conf = resolv_conf_;
  // A bound far above the 300 milliseconds, so a slow machine does not fail the test; create() is
  // to return once the device is free, not at the end of the bound.
  options.busy_wait = std::chrono::seconds(30);
  auto network = TunnelNetwork::create(options);
  // Joined before the result is looked at: the thread refers to held, and destroying a thread that
  // is still joinable would end the program.
  late.join();
  EXPECT_TRUE(network) << network.error();

  // Nobody releases this one, so the wait runs out after 200 milliseconds and the kernel's own
  // error is reported. A second name is used because the first network now holds qvtun0.
  auto again = machine_->open_tun("qvtun1");
  ASSERT_TRUE(again);
  options.interface_name = "qvtun1";
  options.busy_wait = std::chrono::milliseconds(200);
  EXPECT_EQ(TunnelNetwork::create(options).error(),
            "creating the TUN device qvtun1: Device or resource busy");
}

}  // namespace
}  // namespace qv::netext
