/*
 * Parses complete profile texts and checks the fields read or the name of the directive refused. A
 * helper puts the directives under test between a valid head and the inline blocks, so a case
 * differs from an accepted profile only in what it adds. Cases about missing or unclosed parts
 * write their own text instead.
 */
#include "profile.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv::openvpn_core {
namespace {

constexpr std::string_view kBlocks =
    "<ca>\nCA\n</ca>\n<cert>\nCERT\n</cert>\n<tls-crypt-v2>\nTC\n</tls-crypt-v2>\n<key>\nKEY\n</"
    "key>\n";

// The head already has a remote and a dev line, so a case that adds another remote tests the
// repeat.
std::string profile(std::string_view directives) {
  return "# written by the adapter\nclient\ndev tun\nremote 10.99.0.4 1194 udp\nnobind\n" +
         std::string(directives) + std::string(kBlocks);
}

TEST(Profile, ReadsEveryDirectiveTheAdapterWrites) {
  // The text mixes both comment signs and one line ending in a carriage return, which must not
  // spoil the number 1420.
  const auto parsed = parse_profile(profile(
      "remote-cert-tls server\n; a comment\nverify-x509-name local-1 name\ntls-version-min 1.2\n"
      "data-ciphers AES-256-GCM:CHACHA20-POLY1305\ntun-mtu 1420\r\nblock-ipv6\n"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->remote_host, "10.99.0.4");
  EXPECT_EQ(parsed->remote_port, 1194);
  EXPECT_FALSE(parsed->tcp);
  EXPECT_TRUE(parsed->require_server_eku);
  EXPECT_EQ(parsed->server_name, "local-1");
  EXPECT_EQ(parsed->data_ciphers, (std::vector<std::string>{"AES-256-GCM", "CHACHA20-POLY1305"}));
  EXPECT_EQ(parsed->tun_mtu, 1420);
  EXPECT_TRUE(parsed->block_ipv6);
  // Block content keeps its own line break and loses only the tag lines.
  EXPECT_EQ(parsed->ca_pem, "CA\n");
  EXPECT_EQ(parsed->key_pem.view(), "KEY\n");
  EXPECT_EQ(parsed->tls_crypt_v2_pem.view(), "TC\n");
}

TEST(Profile, RefusesWhatItDoesNotSpeakByNameOnly) {
  struct Case {
    std::string text;
    std::string refused;
  };
  // Beside unknown directives there are known ones with a bad value, repeated ones, an unclosed
  // block and missing parts. 70000, for instance, is more than 16 bits can hold.
  const Case cases[] = {
      {profile("comp-lzo yes\n"), "comp-lzo"},
      {profile("auth-user-pass /etc/secret\n"), "auth-user-pass"},
      {profile("--remote-cert-tls server\n"), "--remote-cert-tls"},
      {profile("remote 10.0.0.1 1194 udp\n"), "remote"},  // a second server
      {profile("dev tap\n"), "dev"},
      {profile("verify-x509-name local-1 subject\n"), "verify-x509-name"},
      {profile("tun-mtu 70000\n"), "tun-mtu"},
      {profile("<tls-auth>\nX\n</tls-auth>\n"), "<tls-auth>"},
      {profile("<ca>\nSECOND\n</ca>\n"), "<ca>"},
      {"client\nremote 10.99.0.4 1194 tcp-client\n<ca>\nCA\n", "<ca>"},
      {"client\n" + std::string(kBlocks), "remote"},
      {"remote 10.99.0.4 1194 udp\n<ca>\nCA\n</ca>\n", "<cert>"},
      {"remote 10.99.0.4 0 udp\n", "remote"},
      {"remote 10.99.0.4 1194 tcp\n", "remote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_profile(c.text);
    ASSERT_FALSE(parsed.has_value());
    // The error is the bare name: "comp-lzo yes" must give "comp-lzo", so that an argument such as
    // a path does not leak into messages.
    EXPECT_EQ(parsed.error(), c.refused);
  }
}

TEST(Profile, TcpRemote) {
  auto text = profile("");
  // Eight characters, the length of "1194 udp", are replaced, so port and protocol change
  // together.
  text.replace(text.find("1194 udp"), 8, "443 tcp-client");
  const auto parsed = parse_profile(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_TRUE(parsed->tcp);
  EXPECT_EQ(parsed->remote_port, 443);
}

}  // namespace
}  // namespace qv::openvpn_core
