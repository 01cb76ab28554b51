/*
 * Feeds pushed option lists to the parser and checks the collected result. Replies add to one
 * PushedOptions object, and the returned status says whether more parts are to come, so a caller
 * must keep the same object until it sees Complete. A bad option gives its name as the error
 * instead of a status.
 */
#include "push_options.hpp"

#include <gtest/gtest.h>

namespace qv::openvpn_core {
namespace {

TEST(PushOptions, ReadsWhatA26ServerPushes) {
  PushedOptions options;
  const auto status = add_push_reply(
      options,
      "redirect-gateway def1,dhcp-option DNS 10.64.0.1,route-gateway 10.65.0.1,topology subnet,"
      "ping 10,ping-restart 60,ifconfig 10.65.0.2 255.255.255.0,peer-id 3,cipher AES-256-GCM,"
      "protocol-flags cc-exit tls-ekm dyn-tls-crypt,tun-mtu 1420,route 192.0.2.0 255.255.255.0 "
      "vpn_gateway 5");
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(*status, PushStatus::Complete);
  EXPECT_TRUE(options.redirect_ipv4);
  EXPECT_FALSE(options.redirect_ipv6);
  // The flags are a bit set, so the test looks at this one bit and lets others be present.
  EXPECT_NE(options.redirect_flags & kRedirectDef1, 0u);
  EXPECT_EQ(options.dhcp_dns, std::vector<std::string>{"10.64.0.1"});
  EXPECT_EQ(options.route_gateway, "10.65.0.1");
  EXPECT_EQ(options.topology, "subnet");
  EXPECT_EQ(options.ifconfig_local, "10.65.0.2");
  EXPECT_EQ(options.ifconfig_second, "255.255.255.0");
  EXPECT_EQ(options.ping_seconds, 10);
  EXPECT_EQ(options.ping_restart_seconds, 60);
  EXPECT_EQ(options.peer_id, 3u);
  EXPECT_EQ(options.cipher, "AES-256-GCM");
  EXPECT_TRUE(options.tls_ekm);
  EXPECT_TRUE(options.cc_exit);
  EXPECT_EQ(options.tun_mtu, 1420);
  ASSERT_EQ(options.routes.size(), 1u);
  EXPECT_EQ(options.routes[0].address, "192.0.2.0");
  EXPECT_EQ(options.routes[0].prefix_length, 24);
  // The metric is the number after the gateway, here 5.
  EXPECT_EQ(options.routes[0].metric, 5);
}

TEST(PushOptions, DnsOptionIpv6AndContinuations) {
  PushedOptions options;
  auto status =
      add_push_reply(options,
                     "dns server 1 address 10.64.0.1 10.64.0.2:5353,dns server 1 transport DoT,"
                     "push-continuation 2");
  ASSERT_TRUE(status.has_value());
  // A continuation of 2 announces another part; the 1 in the next reply marks the last one.
  EXPECT_EQ(*status, PushStatus::More);
  status = add_push_reply(
      options,
      "dns server 0 address [2001:db8::1]:53 2001:db8::2,ifconfig-ipv6 2001:db8::5/64 2001:db8::1,"
      "route-ipv6 2001:db8:1::/48,push-continuation 1");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, PushStatus::Complete);
  // Servers are found by their pushed number, not by arrival: 1 came in the first reply and 0 in
  // the second.
  const auto& first = options.dns.servers.at(1);
  ASSERT_EQ(first.addresses.size(), 2u);
  EXPECT_EQ(first.addresses[1].address, "10.64.0.2");
  EXPECT_EQ(first.addresses[1].port, 5353u);
  EXPECT_EQ(first.transport, DnsTransport::Tls);
  const auto& zero = options.dns.servers.at(0);
  // An IPv6 address with a port stands in brackets, which are removed. Without brackets, as in the
  // next address, its colons belong to the address.
  EXPECT_EQ(zero.addresses[0].address, "2001:db8::1");
  EXPECT_EQ(zero.addresses[1].address, "2001:db8::2");
  // Only the local address with its prefix is kept in this list; the second argument is left out.
  EXPECT_EQ(options.ifconfig_ipv6, std::vector<std::string>{"2001:db8::5/64"});
  ASSERT_EQ(options.routes.size(), 1u);
  EXPECT_TRUE(options.routes[0].ipv6);
  EXPECT_EQ(options.routes[0].prefix_length, 48);
}

TEST(PushOptions, MalformedOptionsAreNamed) {
  // Each text breaks one rule: a missing argument, a mask with a gap, a number out of range or an
  // unknown word. 16777216 is 2 to the 24th, one more than a 24-bit peer id can hold.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ifconfig 10.65.0.2", "ifconfig"},
      {"route 192.0.2.0 255.0.255.0", "route"},
      {"peer-id 16777216", "peer-id"},
      {"tun-mtu 12", "tun-mtu"},
      {"ping -1", "ping"},
      {"dns server x address 1.1.1.1", "dns"},
      {"dns server 0 transport carrier-pigeon", "dns"},
      {"topology star", "topology"},
  };
  for (const auto& [text, name] : cases) {
    // A fresh object per case keeps the remains of one failed reply out of the next.
    PushedOptions options;
    const auto status = add_push_reply(options, text);
    ASSERT_FALSE(status.has_value()) << text;
    EXPECT_EQ(status.error(), name);
  }
}

TEST(PushOptions, NetmaskPrefix) {
  EXPECT_EQ(netmask_prefix("255.255.255.0"), 24);
  EXPECT_EQ(netmask_prefix("255.255.255.255"), 32);
  // Zero is a valid prefix length, so a bad mask has to be told apart by an empty result.
  EXPECT_EQ(netmask_prefix("0.0.0.0"), 0);
  // The one bits must be unbroken from the left; here they start again after a gap.
  EXPECT_EQ(netmask_prefix("255.0.255.0"), std::nullopt);
  EXPECT_EQ(netmask_prefix("a.b.c.d"), std::nullopt);
}

}  // namespace
}  // namespace qv::openvpn_core
