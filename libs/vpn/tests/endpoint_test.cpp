/*
 * Checks how an endpoint becomes a tunnel configuration, and what is then made from that
 * configuration: the probe address pair, a loopback endpoint and the UAPI text. The tests start
 * from good_endpoint() and change just the fields they are about, so a refusal can be put down to
 * that change. Errors are compared whole, field name and text, which pins the order of the checks
 * and the redaction of keys.
 */
#include "qv/vpn/endpoint.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "qv/tunnel/uapi.hpp"

namespace qv::vpn {
namespace {

using tunnel::IpPrefix;
using tunnel::Key;
using tunnel::SocketAddress;

// The three keys differ, so a mix-up between the key fields would fail the comparisons.
constexpr std::string_view kPrivateKey = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
constexpr std::string_view kServerKey = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
constexpr std::string_view kPresharedKey = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";

// make_address throws on bad text, so a mistyped address fails the test instead of being compared.
asio::ip::address ip(const char* text) {
  return asio::ip::make_address(text);
}

Error invalid(std::string field, std::string text) {
  return Error::InvalidField{std::move(field), std::move(text)};
}

// A valid endpoint that also covers some leniency: internal_ip has blanks around it, the DNS list
// has one after its comma, and internal_ipv6 holds text that is no address, which must not matter.
api::Endpoint good_endpoint() {
  api::Endpoint endpoint;
  endpoint.endpoint_id = "se-sto-1";
  endpoint.server = "se-sto-1";
  endpoint.server_endpoint = "203.0.113.5:51820";
  endpoint.server_public_key = kServerKey;
  endpoint.internal_ip = " 10.64.0.7 ";
  endpoint.internal_ipv6 = "not used";
  endpoint.dns = "10.64.0.1, 2001:db8::53";
  endpoint.preshared_key = std::string(kPresharedKey);
  endpoint.allowed_ips = "0.0.0.0/0,::/0";
  endpoint.mtu = 1420;
  return endpoint;
}

TEST(EndpointTunnelConfigTest, BuildsTheConfigurationOfAnEndpoint) {
  const auto config = tunnel_config(kPrivateKey, good_endpoint());
  ASSERT_TRUE(config.has_value()) << config.error().text();
  EXPECT_EQ(config->private_key, *Key::from_base64(kPrivateKey));
  EXPECT_EQ(config->public_key, *Key::from_base64(kServerKey));
  EXPECT_EQ(config->preshared_key, *Key::from_base64(kPresharedKey));
  // The blanks around internal_ip are gone, and internal_ipv6 has added no second address.
  EXPECT_EQ(config->addresses, std::vector{IpPrefix::host(ip("10.64.0.7"))});
  EXPECT_EQ(config->dns, (std::vector{ip("10.64.0.1"), ip("2001:db8::53")}));
  EXPECT_EQ(config->endpoint, (SocketAddress{ip("203.0.113.5"), 51820}));
  EXPECT_EQ(config->allowed_ips,
            (std::vector{*IpPrefix::from_str("0.0.0.0/0"), *IpPrefix::from_str("::/0")}));
  EXPECT_EQ(config->persistent_keepalive, 25);
  // The endpoint offers 1420, which is lowered to the cap of 1380.
  EXPECT_EQ(config->mtu, 1380u);
}

TEST(EndpointTunnelConfigTest, CapsTheMtuAndTakesNoPresharedKeyWhenNull) {
  auto endpoint = good_endpoint();
  // Each pair is the offered MTU and the one used, the smaller of the offer and 1380. 1381 and
  // 1380 sit on either side of the cap; 65535 and 576 are the ends of the accepted range, as the
  // table of refusals below has 65536 and 575.
  const std::pair<std::uint32_t, std::uint32_t> mtus[] = {{65535, 1380}, {1500, 1380}, {1381, 1380},
                                                          {1380, 1380},  {1280, 1280}, {576, 576}};
  for (const auto& [offered, used] : mtus) {
    endpoint.mtu = offered;
    EXPECT_EQ(tunnel_config(kPrivateKey, endpoint)->mtu, used);
  }
  // An absent preshared key is valid and stays absent, whereas an empty string in that field is
  // refused in the next test.
  endpoint.preshared_key.reset();
  EXPECT_EQ(tunnel_config(kPrivateKey, endpoint)->preshared_key, std::nullopt);
}

// Each case damages a good endpoint and expects one exact error. Address and DNS errors quote the
// text with its blanks, although it is trimmed for parsing where the field allows that; key errors
// show a placeholder. The cases with two bad fields pin the order: mtu and server_endpoint are
// reported ahead of private_key, and private_key ahead of server_public_key.
TEST(EndpointTunnelConfigTest, NamesTheFirstBadFieldAndRedactsKeys) {
  struct Case {
    const char* name;
    // The private key is a separate argument of tunnel_config and no field of the endpoint, so a
    // change receives it as a second reference.
    std::function<void(api::Endpoint&, std::string_view&)> change;
    Error expected;
  };
  const Case cases[] = {
      {"internal_ip untrimmed", [](auto& e, auto&) { e.internal_ip = " 10.64.0.300 "; },
       invalid("internal_ip", " 10.64.0.300 ")},
      {"internal_ip with a prefix", [](auto& e, auto&) { e.internal_ip = "10.64.0.7/32"; },
       invalid("internal_ip", "10.64.0.7/32")},
      {"dns with an empty piece", [](auto& e, auto&) { e.dns = "10.64.0.1,,10.64.0.2"; },
       invalid("dns", "")},
      {"dns piece untrimmed", [](auto& e, auto&) { e.dns = "10.64.0.1, dns.example "; },
       invalid("dns", " dns.example ")},
      {"dns on loopback", [](auto& e, auto&) { e.dns = "10.64.0.1,127.0.0.53"; },
       invalid("dns", "127.0.0.53")},
      {"dns on IPv6 loopback", [](auto& e, auto&) { e.dns = "::1"; }, invalid("dns", "::1")},
      {"server_endpoint port 0", [](auto& e, auto&) { e.server_endpoint = "203.0.113.5:0"; },
       invalid("server_endpoint", "203.0.113.5:0")},
      {"server_endpoint on loopback", [](auto& e, auto&) { e.server_endpoint = "127.0.0.1:51820"; },
       invalid("server_endpoint", "127.0.0.1:51820")},
      {"server_endpoint on IPv6 loopback",
       [](auto& e, auto&) { e.server_endpoint = "[::1]:51820"; },
       invalid("server_endpoint", "[::1]:51820")},
      {"server_endpoint on mapped loopback",
       [](auto& e, auto&) { e.server_endpoint = "[::ffff:127.0.0.2]:51820"; },
       invalid("server_endpoint", "[::ffff:127.0.0.2]:51820")},
      {"server_endpoint unspecified", [](auto& e, auto&) { e.server_endpoint = "0.0.0.0:51820"; },
       invalid("server_endpoint", "0.0.0.0:51820")},
      {"server_endpoint IPv6 unspecified", [](auto& e, auto&) { e.server_endpoint = "[::]:51820"; },
       invalid("server_endpoint", "[::]:51820")},
      {"server_endpoint multicast", [](auto& e, auto&) { e.server_endpoint = "224.0.0.1:51820"; },
       invalid("server_endpoint", "224.0.0.1:51820")},
      {"server_endpoint IPv6 multicast",
       [](auto& e, auto&) { e.server_endpoint = "[ff02::1]:51820"; },
       invalid("server_endpoint", "[ff02::1]:51820")},
      {"server_endpoint broadcast",
       [](auto& e, auto&) { e.server_endpoint = "255.255.255.255:51820"; },
       invalid("server_endpoint", "255.255.255.255:51820")},
      {"mtu beyond a TUN's", [](auto& e, auto&) { e.mtu = 4294967295; },
       invalid("mtu", "4294967295")},
      {"mtu just beyond a TUN's", [](auto& e, auto&) { e.mtu = 65536; }, invalid("mtu", "65536")},
      {"mtu below IPv4's minimum", [](auto& e, auto&) { e.mtu = 575; }, invalid("mtu", "575")},
      {"mtu 0", [](auto& e, auto&) { e.mtu = 0; }, invalid("mtu", "0")},
      {"mtu before keys",
       [](auto& e, auto& key) {
         // Both values are bad; the expected error names mtu, so the MTU has to be checked before
         // the keys are decoded.
         key = "bad";
         e.mtu = 0;
       },
       invalid("mtu", "0")},
      {"allowed_ips", [](auto& e, auto&) { e.allowed_ips = "0.0.0.0/0, 10.0.0.0/33"; },
       invalid("allowed_ips", " 10.0.0.0/33")},
      {"empty allowed_ips", [](auto& e, auto&) { e.allowed_ips = ""; }, invalid("allowed_ips", "")},
      {"server_endpoint", [](auto& e, auto&) { e.server_endpoint = "vpn.example:51820"; },
       invalid("server_endpoint", "vpn.example:51820")},
      {"server_endpoint is not trimmed", [](auto& e, auto&) { e.server_endpoint = "1.2.3.4:5 "; },
       invalid("server_endpoint", "1.2.3.4:5 ")},
      {"private_key", [](auto&, auto& key) { key = kPrivateKey.substr(0, 43); },
       invalid("private_key", "<redacted>")},
      {"server_public_key",
       [](auto& e, auto&) { e.server_public_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9="; },
       invalid("server_public_key", "<redacted>")},
      {"empty server_public_key of an OpenVPN endpoint",
       [](auto& e, auto&) { e.server_public_key = ""; },
       invalid("server_public_key", "<redacted>")},
      {"preshared_key", [](auto& e, auto&) { e.preshared_key = ""; },
       invalid("preshared_key", "<redacted>")},
      {"address fields before keys",
       [](auto& e, auto& key) {
         // The same for the address fields: server_endpoint has to be reported while the private
         // key is bad as well.
         key = "bad";
         e.server_endpoint = "bad";
       },
       invalid("server_endpoint", "bad")},
      {"private key before peer key",
       [](auto& e, auto& key) {
         // With both keys bad, the error must name the caller's own key first.
         key = "bad";
         e.server_public_key = "bad";
       },
       invalid("private_key", "<redacted>")},
  };
  for (const auto& [name, change, expected] : cases) {
    // A fresh endpoint and key for each case keep one change from leaking into the next. A view is
    // enough for the key, since the replacements are literals or part of a constant.
    auto endpoint = good_endpoint();
    std::string_view private_key = kPrivateKey;
    change(endpoint, private_key);
    const auto config = tunnel_config(private_key, endpoint);
    // ASSERT, because a configuration that was accepted has no error to compare; the name tells
    // which case it was.
    ASSERT_FALSE(config.has_value()) << name;
    EXPECT_EQ(config.error(), expected) << name;
  }
}

TEST(EndpointTunnelConfigTest, RefusesAnImpossibleMtuWithTheTextOfOtherRefusedValues) {
  auto endpoint = good_endpoint();
  // The largest unsigned 32-bit value: a conversion to a signed 32-bit type would show up as -1 in
  // the text.
  endpoint.mtu = 4294967295;
  const auto config = tunnel_config(kPrivateKey, endpoint);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().text(), "the middleware returned an invalid mtu: 4294967295");
}

TEST(EndpointTunnelConfigTest, KeyErrorsNeverShowTheKey) {
  auto endpoint = good_endpoint();
  // Dropping the last character makes the key invalid but leaves nearly all of it in the refused
  // text, so the whole message is compared below.
  endpoint.server_public_key = kServerKey.substr(0, 43);
  const auto config = tunnel_config(kPrivateKey, endpoint);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().text(),
            "the middleware returned an invalid server_public_key: <redacted>");
}

TEST(EndpointProbeAddressesTest, TakesTheFirstIpv4AddressOfEachList) {
  auto endpoint = good_endpoint();
  // The IPv6 server in front shows that it is skipped, and the second IPv4 server that the search
  // stops at the first match.
  endpoint.dns = "2001:db8::53, 10.64.0.1, 10.64.0.2";
  const auto config = tunnel_config(kPrivateKey, endpoint);
  ASSERT_TRUE(config.has_value());
  // This overload reads the finished tunnel configuration; the one in protocol_context.cpp takes
  // the endpoint itself.
  const auto probe = probe_addresses(*config);
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->source, asio::ip::make_address_v4("10.64.0.7"));
  EXPECT_EQ(probe->destination, asio::ip::make_address_v4("10.64.0.1"));
}

TEST(EndpointProbeAddressesTest, FailsWithoutAnIpv4AddressInEitherList) {
  // A missing address on either side gives the same error, so it names both fields. The
  // configurations themselves must be valid, since the calls below dereference them unchecked.
  const Error expected = invalid("internal_ip / dns", "no IPv4 address to check the tunnel with");
  auto ipv6_dns = good_endpoint();
  ipv6_dns.dns = "2001:db8::53";
  EXPECT_EQ(probe_addresses(*tunnel_config(kPrivateKey, ipv6_dns)).error(), expected);

  auto ipv6_address = good_endpoint();
  ipv6_address.internal_ip = "fd00::7";
  EXPECT_EQ(probe_addresses(*tunnel_config(kPrivateKey, ipv6_address)).error(), expected);
}

// tunnel_config refuses a loopback server endpoint, so use_loopback_endpoint is what puts one in
// afterwards.
TEST(EndpointLoopbackTest, AcceptsOnlyIpv4LoopbackWithAPort) {
  const auto original = *tunnel_config(kPrivateKey, good_endpoint());
  const SocketAddress accepted[] = {{ip("127.0.0.1"), 51820}, {ip("127.8.9.10"), 1}};
  for (const auto& local : accepted) {
    auto config = original;
    ASSERT_TRUE(use_loopback_endpoint(config, local).has_value()) << local;
    EXPECT_EQ(config.endpoint, local);
  }
  // Port 0, an address outside loopback and both IPv6 forms are refused, even the IPv4-mapped
  // 127.0.0.1. The expected text puts IPv6 addresses in brackets.
  const std::pair<SocketAddress, const char*> refused[] = {
      {{ip("127.0.0.1"), 0}, "127.0.0.1:0"},
      {{ip("10.0.0.1"), 51820}, "10.0.0.1:51820"},
      {{ip("::1"), 51820}, "[::1]:51820"},
      {{ip("::ffff:127.0.0.1"), 51820}, "[::ffff:127.0.0.1]:51820"},
  };
  for (const auto& [local, text] : refused) {
    auto config = original;
    const auto result = use_loopback_endpoint(config, local);
    ASSERT_FALSE(result.has_value()) << local;
    EXPECT_EQ(result.error(), invalid("Tessline loopback endpoint", text));
    // A refusal must leave the configuration as it was.
    EXPECT_EQ(config.endpoint, original.endpoint);
  }
}

TEST(EndpointLoopbackTest, TheUapiTextFollowsTheLoopbackEndpoint) {
  auto config = *tunnel_config(kPrivateKey, good_endpoint());
  ASSERT_TRUE(use_loopback_endpoint(config, {ip("127.0.0.1"), 40001}).has_value());
  // The line breaks on both sides make this match a whole line, so a port such as 400010 would not
  // pass.
  EXPECT_NE(tunnel::peer_settings(config).view().find("\nendpoint=127.0.0.1:40001\n"),
            std::string_view::npos);
}

}  // namespace
}  // namespace qv::vpn
