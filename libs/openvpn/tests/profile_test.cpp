#include "qv/openvpn/profile.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace qv::openvpn {
namespace {

constexpr std::string_view kCa = "-----BEGIN CERTIFICATE-----\nQ0E=\n-----END CERTIFICATE-----";
constexpr std::string_view kCert = "-----BEGIN CERTIFICATE-----\nQ1JU\n-----END CERTIFICATE-----";
constexpr std::string_view kTlsCrypt =
    "-----BEGIN OpenVPN tls-crypt-v2 client key-----\nVENW\n"
    "-----END OpenVPN tls-crypt-v2 client key-----";
constexpr std::string_view kKey = "-----BEGIN PRIVATE KEY-----\nS0VZ\n-----END PRIVATE KEY-----";

api::Transport::OpenVpn offer(std::string address = "198.51.100.4") {
  return {std::move(address),     {1194},   {443, 1194}, std::string(kCa), std::string(kCert),
          std::string(kTlsCrypt), "local-1"};
}

vpn::ProtocolDescriptor target(api::Transport::OpenVpn transport, std::uint16_t port, bool tcp,
                               std::string_view key = kKey) {
  return vpn::ProtocolDescriptor::for_step({std::move(transport)}, key, port, tcp);
}

std::string error_text(const Result<Config, vpn::Error>& made) {
  return made ? "(built)" : made.error().text();
}

TEST(OpenVpnProfile, BuildsTheTemplateWithInlineBlocks) {
  const auto made = build_config(target(offer(), 443, true), 1420, std::chrono::seconds(7));
  ASSERT_TRUE(made) << error_text(made);
  EXPECT_EQ(made->timeout, std::chrono::seconds(7));
  EXPECT_EQ(made->key.view(), kKey);
  EXPECT_EQ(made->profile.view(),
            "client\ndev tun\nremote 198.51.100.4 443 tcp-client\nnobind\n"
            "remote-cert-tls server\nverify-x509-name local-1 name\ntls-version-min 1.2\n"
            "data-ciphers AES-256-GCM:CHACHA20-POLY1305\ntun-mtu 1420\nblock-ipv6\n"
            "<ca>\n" +
                std::string(kCa) + "\n</ca>\n<cert>\n" + std::string(kCert) +
                "\n</cert>\n<tls-crypt-v2>\n" + std::string(kTlsCrypt) + "\n</tls-crypt-v2>\n");

  const auto content = made->content();
  ASSERT_TRUE(content);
  EXPECT_EQ(content->view(), std::string(made->profile.view()) + "\nblock-ipv6\n<key>\n" +
                                 std::string(kKey) + "\n</key>\n");
  EXPECT_EQ(Config::make("remote a", "b").timeout, std::chrono::seconds(10));
}

TEST(OpenVpnProfile, IpSixServerIsWrittenWithoutBrackets) {
  const auto made = build_config(target(offer("2001:db8::4"), 1194, false), 1500, {});
  ASSERT_TRUE(made) << error_text(made);
  EXPECT_NE(made->profile.view().find("\nremote 2001:db8::4 1194 udp\n"), std::string::npos);
}

TEST(OpenVpnProfile, BuildConfigChecksInOrder) {
  auto no_address = offer("vpn.example.com");
  auto bad_ca = offer();
  bad_ca.ca = " " + bad_ca.ca;  // trimmed when written, but refused as given
  auto bad_name = offer();
  bad_name.server_name = "local 1";
  struct Case {
    const char* name;
    vpn::ProtocolDescriptor target;
    std::uint16_t mtu;
    const char* error;
  };
  const Case cases[] = {
      {"no OpenVPN transport",
       vpn::ProtocolDescriptor::for_step({api::Transport::WireGuard{}}, kKey, 1194, false), 1500,
       "invalid OpenVPN descriptor"},
      {"no port", vpn::ProtocolDescriptor::for_step({offer()}, kKey, std::nullopt, false), 1500,
       "invalid OpenVPN port"},
      {"port 0", target(offer(), 0, false), 1500, "invalid OpenVPN port"},
      {"UDP on a TCP-only port", target(offer(), 443, false), 1500,
       "the OpenVPN port is not offered by the server"},
      {"TCP on a UDP-only port", target(offer(), 1195, true), 1500,
       "the OpenVPN port is not offered by the server"},
      {"a host name", target(no_address, 1194, false), 1500, "invalid OpenVPN address"},
      {"no device key", target(offer(), 1194, false, ""), 1500,
       "the OpenVPN device key is missing"},
      {"MTU 575", target(offer(), 1194, false), 575, "the OpenVPN profile is invalid"},
      {"MTU 9001", target(offer(), 1194, false), 9001, "the OpenVPN profile is invalid"},
      {"CA after white space", target(bad_ca, 1194, false), 1500, "the OpenVPN profile is invalid"},
      {"server name with a space", target(bad_name, 1194, false), 1500,
       "the OpenVPN profile is invalid"},
      {"MTU 576", target(offer(), 1194, false), 576, "(built)"},
      {"MTU 9000", target(offer(), 1194, true), 9000, "(built)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(build_config(c.target, c.mtu, std::chrono::seconds(10))), c.error);
  }
}

TEST(OpenVpnProfile, TemplateRefusesUnsafeValues) {
  const ClientProfile good{asio::ip::make_address("10.0.0.1"),
                           1194,
                           false,
                           "a-B_9.z",
                           1500,
                           std::string(kCa),
                           std::string(kCert),
                           std::string(kTlsCrypt)};
  ASSERT_TRUE(good.build());
  struct Case {
    const char* name;
    void (*change)(ClientProfile&);
  };
  const Case cases[] = {
      {"port 0", [](ClientProfile& p) { p.port = 0; }},
      {"empty server name", [](ClientProfile& p) { p.server_name.clear(); }},
      {"slash in the name", [](ClientProfile& p) { p.server_name = "a/b"; }},
      {"non-ASCII name", [](ClientProfile& p) { p.server_name = "caf\xc3\xa9"; }},
      {"a block end in the CA", [](ClientProfile& p) { p.ca += "\n</ca>\nremote x 1"; }},
      {"NUL in the certificate", [](ClientProfile& p) { p.cert += std::string(1, '\0'); }},
      {"key that is not PEM", [](ClientProfile& p) { p.tls_crypt_v2 = "VENW"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientProfile changed = good;
    c.change(changed);
    EXPECT_FALSE(changed.build());
  }
}

TEST(OpenVpnProfile, ContentChecksDirectivesBlocksAndKey) {
  const std::string base = "client\nremote 10.0.0.1 1194 udp\n";
  struct Case {
    const char* name;
    std::string profile;
    std::string key;
    bool accepted;
  };
  const Case cases[] = {
      {"plain", base, std::string(kKey), true},
      {"comments, blank lines and CRLF", "# c\n; d\n\n  client\r\nremote x 1\r\n",
       std::string(kKey), true},
      {"remote-random is not a remote", base + "remote-random\n", std::string(kKey), true},
      {"directives inside a block are not read", base + "<ca>\nremote y 2\ncompress\n</ca>\n",
       std::string(kKey), true},
      {"two remotes", base + "remote y 2\n", std::string(kKey), false},
      {"a second remote with dashes", base + "--remote y 2\n", std::string(kKey), false},
      {"no remote", "client\n", std::string(kKey), false},
      {"a CA file", base + "ca /etc/ca.pem\n", std::string(kKey), false},
      {"compress", base + "compress lz4\n", std::string(kKey), false},
      {"names compare case-sensitively", base + "Compress\n", std::string(kKey), true},
      {"unknown block", base + "<key>\nx\n</key>\n", std::string(kKey), false},
      {"unterminated block", base + "<tls-auth>\nx\n", std::string(kKey), false},
      {"NUL in the profile", base + std::string(1, '\0'), std::string(kKey), false},
      {"key with a block end", base, fmt::format("{}</key>", kKey), false},
      {"key that is not PEM", base, "S0VZ", false},
      {"NUL in the key", base, std::string(kKey) + std::string(1, '\0'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Config::make(c.profile, c.key).content().has_value(), c.accepted);
  }
}

TEST(OpenVpnProfile, ContentAcceptsAtMostOneMebibyte) {
  const std::string head = "remote 10.0.0.1 1194 udp\n#";
  std::string profile = head + std::string(kMaxProfileBytes - head.size(), 'x');
  ASSERT_EQ(profile.size(), kMaxProfileBytes);
  EXPECT_TRUE(Config::make(profile, kKey).content());
  profile += 'x';
  EXPECT_FALSE(Config::make(profile, kKey).content());
}

}  // namespace
}  // namespace qv::openvpn
