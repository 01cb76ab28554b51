/*
 * Compares the UAPI set text with complete expected texts, so the order of lines, the spelling of
 * keys and the line ends are all fixed. config_with() supplies one configuration whose preshared
 * key and endpoint vary. The interface part and the peer part are checked alone and then joined.
 */
#include <gtest/gtest.h>

#include <string>

#include "qv/tunnel/config.hpp"
#include "qv/tunnel/uapi.hpp"

namespace qv::tunnel {
namespace {

// Keys: the bytes 0..31, 32..63 and 64..95.
constexpr std::string_view kPrivateKey = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
constexpr std::string_view kServerKey = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
constexpr std::string_view kPresharedKey = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";

// The literals are dereferenced without a check, so they must be readable. The keepalive is not
// set here, which makes the 25 in the expected texts the default of TunnelConfig. Addresses and
// DNS servers are filled in but do not appear in the UAPI text.
TunnelConfig config_with(std::optional<std::string_view> preshared_key,
                         std::string_view server_endpoint = "203.0.113.5:51820") {
  TunnelConfig config{
      .private_key = *Key::from_base64(kPrivateKey),
      .addresses = {IpPrefix::host(asio::ip::make_address("10.64.0.7"))},
      .dns = {asio::ip::make_address("10.64.0.1")},
      .public_key = *Key::from_base64(kServerKey),
      .preshared_key = std::nullopt,
      .endpoint = *SocketAddress::parse(server_endpoint),
      .allowed_ips = {*IpPrefix::from_str("0.0.0.0/0"), *IpPrefix::from_str("::/0"),
                      *IpPrefix::from_str("10.1.2.3/8")},
  };
  if (preshared_key) config.preshared_key = *Key::from_base64(*preshared_key);
  return config;
}

constexpr std::string_view kInterface =
    "private_key=000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0\n"
    "replace_peers=true\n";

constexpr std::string_view kPeerWithPresharedKey =
    "public_key=202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f\n"
    "preshared_key=404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f\n"
    "endpoint=203.0.113.5:51820\n"
    "persistent_keepalive_interval=25\n"
    "replace_allowed_ips=true\n"
    "allowed_ip=0.0.0.0/0\n"
    "allowed_ip=::/0\n"
    "allowed_ip=10.1.2.3/8\n";

TEST(UapiSetTest, WritesInterfaceThenPeerWithPresharedKey) {
  const auto config = config_with(kPresharedKey);
  EXPECT_EQ(interface_settings(config, std::nullopt).view(), kInterface);
  EXPECT_EQ(peer_settings(config).view(), kPeerWithPresharedKey);
  const auto text = settings(config, std::nullopt);
  EXPECT_EQ(text.view(), std::string(kInterface) + std::string(kPeerWithPresharedKey));
  // The bridge receives the text through c_str(), so the NUL must come right after the last
  // character and not before.
  EXPECT_EQ(std::string_view(text.c_str()), text.view());
}

TEST(UapiSetTest, LeavesOutAMissingPresharedKeyAndBracketsIpv6Endpoints) {
  // Without a preshared key the whole line is absent; it is not written with an empty value.
  const auto config = config_with(std::nullopt, "[2001:db8::5]:443");
  EXPECT_EQ(peer_settings(config).view(),
            "public_key=202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f\n"
            "endpoint=[2001:db8::5]:443\n"
            "persistent_keepalive_interval=25\n"
            "replace_allowed_ips=true\n"
            "allowed_ip=0.0.0.0/0\n"
            "allowed_ip=::/0\n"
            "allowed_ip=10.1.2.3/8\n");
}

TEST(UapiSetTest, WritesTheSocketMarkInTheInterfacePartWhenGiven) {
  const auto config = config_with(kPresharedKey);
  constexpr std::string_view kMarked =
      "private_key=000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0\n"
      "fwmark=51820\n"
      "replace_peers=true\n";
  // The mark belongs to the interface, so it stands before replace_peers and the peer lines stay
  // unchanged.
  EXPECT_EQ(interface_settings(config, 51820u).view(), kMarked);
  EXPECT_EQ(settings(config, 51820u).view(),
            std::string(kMarked) + std::string(kPeerWithPresharedKey));
  // The largest mark must be printed unsigned, not as -1. Offset 77 is the length of the private
  // key line, 12 for "private_key=", 64 hex digits and the line feed, so the mark follows
  // directly.
  EXPECT_EQ(interface_settings(config, 0xFFFFFFFFu).view().find("fwmark=4294967295\n"), 77u);
}

}  // namespace
}  // namespace qv::tunnel
