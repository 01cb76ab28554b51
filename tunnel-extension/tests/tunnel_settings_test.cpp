/*
 * Follows tunnel settings from JSON text to the structure the VPN service takes.
 * decodeTunnelSettings yields a TunnelSettings or an error text, Cidr::from splits one address
 * range, and networkSettings sorts the ranges by IP family. The steps differ in strictness:
 * decoding refuses the whole text over one wrong type, while building drops just the ranges that
 * do not parse. The checks compare returned values, so they need no device, no network and no
 * root.
 */
#include "qv/tunnel_extension/tunnel_settings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv::tunnel_extension {
namespace {

using netext::IPv4Route;
using netext::IPv6Route;

TEST(TunnelSettingsTest, DecodesEveryFieldAndDefaultsTheAbsentOnes) {
  // "other" has no counterpart in TunnelSettings: a field the decoder does not know is passed
  // over, whatever it holds, and is no error.
  auto full = decodeTunnelSettings(
      R"({"mode":"block","remote_address":"127.0.0.1","addresses":["10.255.255.254/32"],)"
      R"("included_routes":["0.0.0.0/0"],"excluded_routes":["192.168.1.0/24"],)"
      R"("dns_servers":["10.2.0.1"],"mtu":1280,"kill_switch":true,"other":{"x":1}})");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(*full, (TunnelSettings{.mode = "block",
                                   .remoteAddress = "127.0.0.1",
                                   .addresses = {"10.255.255.254/32"},
                                   .includedRoutes = {"0.0.0.0/0"},
                                   .excludedRoutes = {"192.168.1.0/24"},
                                   .dnsServers = {"10.2.0.1"},
                                   .mtu = 1280,
                                   .killSwitch = true}));

  // remote_address alone is required. An explicit null must decode exactly like an absent field,
  // so both texts are held against the same expected value.
  for (const char* minimal :
       {R"({"remote_address":"1.2.3.4"})",
        R"({"remote_address":"1.2.3.4","mode":null,"addresses":null,"included_routes":null,)"
        R"("excluded_routes":null,"dns_servers":null,"mtu":null,"kill_switch":null})"}) {
    auto decoded = decodeTunnelSettings(minimal);
    ASSERT_TRUE(decoded.has_value()) << minimal;
    TunnelSettings expected;
    expected.remoteAddress = "1.2.3.4";
    EXPECT_EQ(*decoded, expected) << minimal;
    // `expected` takes its mode from the struct's own default, so the comparison above would pass
    // with any default; this line pins the word itself.
    EXPECT_EQ(decoded->mode, "tunnel");
  }
}

TEST(TunnelSettingsTest, RefusesMissingRemoteAddressAndWrongTypes) {
  // In order: no JSON at all, valid JSON that is not an object, a remote address that is absent,
  // null or a number, then one wrong type per field. Nothing is converted: "1280" is not taken as
  // a number, 1280.5 is not rounded, and a single 1 among the addresses refuses the whole text.
  for (const char* text : {
           "",
           "[]",
           R"("text")",
           R"({})",
           R"({"remote_address":null})",
           R"({"remote_address":5})",
           R"({"remote_address":"a","mtu":"1280"})",
           R"({"remote_address":"a","mtu":1280.5})",
           R"({"remote_address":"a","addresses":["10.0.0.1/32",1]})",
           R"({"remote_address":"a","dns_servers":"10.0.0.1"})",
           R"({"remote_address":"a","mode":true})",
           R"({"remote_address":"a","kill_switch":"yes"})",
       }) {
    auto decoded = decodeTunnelSettings(text);
    EXPECT_FALSE(decoded.has_value()) << text;
    if (!decoded) {
      EXPECT_FALSE(decoded.error().empty()) << text;
    }
  }
}

TEST(TunnelSettingsTest, RefusesDeepNestingAndRepeatedFields) {
  // Puts `depth` nested arrays into the unknown field: a depth of 2 gives
  // {"remote_address":"a","other":[[]]}. The limit therefore has to hold even for values that are
  // skipped.
  const auto nested = [](std::size_t depth) {
    return R"({"remote_address":"a","other":)" + std::string(depth, '[') + std::string(depth, ']') +
           "}";
  };
  EXPECT_TRUE(decodeTunnelSettings(nested(100)).has_value());
  // Far past the limit, the answer must be an ordinary error; unbounded recursion over this text
  // could exhaust the stack and end the process.
  const auto deep = decodeTunnelSettings(nested(100'000));
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().starts_with("recursion limit exceeded")) << deep.error();
  // A repeated field is refused instead of letting the first or the last value win, so "a" and "b"
  // never compete.
  const auto repeated = decodeTunnelSettings(R"({"remote_address":"a","remote_address":"b"})");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_TRUE(repeated.error().starts_with("duplicate field `remote_address`")) << repeated.error();
}

TEST(CidrTest, ParsesRangesAsWritten) {
  struct Case {
    const char* text;
    std::optional<Cidr> expected;
  };
  const Case cases[] = {
      {"10.2.0.5/32", Cidr{"10.2.0.5", 32, false}},
      {"10.0.0.1", Cidr{"10.0.0.1", 32, false}},
      {"10.0.0.1/", Cidr{"10.0.0.1", 32, false}},
      {"10.0.0.1/-0", Cidr{"10.0.0.1", 0, false}},
      {"10.0.0.1/+8", Cidr{"10.0.0.1", 8, false}},
      {"/24", Cidr{"24", 32, false}},
      {"::/0", Cidr{"::", 0, true}},
      {"fd00:7176:726c::1/128", Cidr{"fd00:7176:726c::1", 128, true}},
      {"fd00::1", Cidr{"fd00::1", 128, true}},
      {"not-an-address/8", Cidr{"not-an-address", 8, false}},
      {"10.0.0.1/33", std::nullopt},
      {"fd00::1/129", std::nullopt},
      {"10.0.0.1/-1", std::nullopt},
      {"10.0.0.1/x", std::nullopt},
      {"10.0.0.1/ 8", std::nullopt},
      {"10.0.0.1/8/8", std::nullopt},
      {"10.0.0.1//8", std::nullopt},
      {"10.0.0.1/99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& each : cases) EXPECT_EQ(Cidr::from(each.text), each.expected) << each.text;
}

TEST(CidrTest, SubnetMaskHasThePrefixHighBitsSet) {
  // A prefix of 9 fills the first octet and one bit of the second, giving 255.128.0.0. The ends
  // matter most: shifting a 32-bit value by 32 is undefined in C++, so a mask made by shifting
  // needs care at prefix 0.
  const std::pair<int, const char*> cases[] = {{0, "0.0.0.0"},          {1, "128.0.0.0"},
                                               {9, "255.128.0.0"},      {24, "255.255.255.0"},
                                               {31, "255.255.255.254"}, {32, "255.255.255.255"}};
  for (const auto& [prefix, mask] : cases) {
    EXPECT_EQ((Cidr{"10.0.0.0", prefix, false}.subnetMask()), mask) << prefix;
  }
}

TEST(NetworkSettingsTest, DualStackTunnelWithDefaultRoutesAndDns) {
  // Each list of ranges mixes both families with one entry that does not parse: "bad/99" is over
  // the limit and "junk/x" has no number. Neither may appear in the result or spoil its
  // neighbours.
  const TunnelSettings settings{.remoteAddress = "198.51.100.7",
                                .addresses = {"10.2.0.5/32", "fd00:7176:726c::1/128", "bad/99"},
                                .includedRoutes = {"0.0.0.0/0", "::/0"},
                                .excludedRoutes = {"192.168.1.0/24", "fd00:1::/64", "junk/x"},
                                .dnsServers = {"10.2.0.1", "not parsed"},
                                .mtu = 1280,
                                .killSwitch = true};
  const auto built = networkSettings(settings);
  EXPECT_TRUE(built.kill_switch);
  EXPECT_EQ(built.tunnel_remote_address, "198.51.100.7");
  ASSERT_TRUE(built.ipv4.has_value());
  // IPv4 carries its prefixes as dotted masks, IPv6 as plain lengths. Addresses and masks are
  // parallel lists, so a dropped address must leave no mask behind.
  EXPECT_EQ(*built.ipv4,
            (netext::IPv4Settings{.addresses = {"10.2.0.5"},
                                  .subnet_masks = {"255.255.255.255"},
                                  .included_routes = {IPv4Route{"0.0.0.0", "0.0.0.0"}},
                                  .excluded_routes = {IPv4Route{"192.168.1.0", "255.255.255.0"}}}));
  ASSERT_TRUE(built.ipv6.has_value());
  EXPECT_EQ(*built.ipv6, (netext::IPv6Settings{.addresses = {"fd00:7176:726c::1"},
                                               .prefix_lengths = {128},
                                               .included_routes = {IPv6Route{"::", 0}},
                                               .excluded_routes = {IPv6Route{"fd00:1::", 64}}}));
  ASSERT_TRUE(built.dns.has_value());
  // Name servers are handed on as written, without the parsing that ranges go through, so "not
  // parsed" survives.
  EXPECT_EQ(*built.dns,
            (netext::DnsSettings{.servers = {"10.2.0.1", "not parsed"}, .match_domains = {""}}));
  EXPECT_EQ(built.mtu, 1280);
}

TEST(NetworkSettingsTest, LeavesOutFamiliesWithoutAddressesAndEmptyParts) {
  TunnelSettings v4;
  v4.remoteAddress = "a";
  v4.addresses = {"10.0.0.1"};
  // There is no IPv6 address here, so "::/0" has no family to belong to and is dropped instead of
  // bringing an IPv6 part into being.
  v4.includedRoutes = {"::/0", "10.1.0.0/16"};
  const auto v4_only = networkSettings(v4);
  ASSERT_TRUE(v4_only.ipv4.has_value());
  EXPECT_EQ(v4_only.ipv4->subnet_masks, std::vector<std::string>{"255.255.255.255"});
  EXPECT_EQ(v4_only.ipv4->included_routes, (std::vector<IPv4Route>{{"10.1.0.0", "255.255.0.0"}}));
  EXPECT_TRUE(v4_only.ipv4->excluded_routes.empty());
  EXPECT_FALSE(v4_only.ipv6.has_value());
  EXPECT_FALSE(v4_only.dns.has_value());
  EXPECT_FALSE(v4_only.mtu.has_value());

  TunnelSettings unparsable;
  unparsable.remoteAddress = "a";
  // 40 is over 32 and -3 is negative, so no address remains and neither family is built. The
  // result equals settings that hold the remote address alone.
  unparsable.addresses = {"x/40", "y/-3"};
  netext::NetworkSettings bare;
  bare.tunnel_remote_address = "a";
  EXPECT_EQ(networkSettings(unparsable), bare);
}

}  // namespace
}  // namespace qv::tunnel_extension
