/*
 * Checks how command-line flags become the service's options. The flags feed two sides that must
 * agree: the offers handed to clients and the optional WireGuard and DNS servers behind them. The
 * tests cover the defaults, a full set of peer flags, and the messages for unusable input.
 */
#include "../src/core/program_options.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::local_service {
namespace {

using ::testing::HasSubstr;

TEST(ProgramOptions, WithoutPeerFlagsTheOffersKeepTheirDefaults) {
  // A repeated --token adds to the list, in the order given, instead of replacing the earlier
  // value.
  const auto parsed = parse_program_options({"--port", "8443", "--token", "a", "--token", "b"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->service.port, 8443);
  EXPECT_EQ(parsed->tokens, (std::vector<std::string>{"a", "b"}));
  // No value here means that no WireGuard server is configured, although the offers still name a
  // default port.
  EXPECT_FALSE(parsed->service.wireguard.has_value());
  EXPECT_FALSE(parsed->service.dns.has_value());
  const OfferServer& server = parsed->service.locations.at(0).servers.at(0);
  EXPECT_EQ(server.address, "127.0.0.1");
  EXPECT_EQ(server.wireguard_port, 51820);
}

TEST(ProgramOptions, PeerFlagsPointTheOffersAtTheServer) {
  const auto parsed = parse_program_options(
      {"--wireguard-port", "51999", "--server-address", "10.99.0.1", "--wireguard-interface",
       "qvs0", "--tunnel-address", "10.70.0.1/16", "--dns-host", "internet.test=198.51.100.1"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const OfferServer& server = parsed->service.locations.at(0).servers.at(0);
  EXPECT_EQ(server.address, "10.99.0.1");
  EXPECT_EQ(server.wireguard_port, 51999);
  ASSERT_TRUE(parsed->service.wireguard.has_value());
  EXPECT_EQ(parsed->service.wireguard->interface, "qvs0");
  // The single --wireguard-port value must reach both the offer and the listening server, or
  // clients would be sent to a port nobody serves.
  EXPECT_EQ(parsed->service.wireguard->listen_port, 51999);
  EXPECT_EQ(parsed->service.wireguard->tunnel_address, "10.70.0.1/16");
  ASSERT_TRUE(parsed->service.dns.has_value());
  // The DNS server takes its address from the offer's dns field, so clients ask exactly where it
  // listens.
  EXPECT_EQ(parsed->service.dns->address, server.dns);
  ASSERT_EQ(parsed->service.dns->hosts.size(), 1U);
  EXPECT_EQ(parsed->service.dns->hosts[0].name, "internet.test");
  EXPECT_EQ(parsed->service.dns->hosts[0].address, "198.51.100.1");
}

TEST(ProgramOptions, RefusesWhatItCannotUse) {
  // 65536 is one above the highest port. The malformed --dns-host cases include an interface, so
  // the complaint is about the value and not about the missing flag, which the last case tests
  // with a well-formed value.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--port"}, "--port needs a value"},
      {{"--port", "65536"}, "not a port: 65536"},
      {{"--wireguard-port", "-1"}, "not a port: -1"},
      {{"--wireguard-port", ""}, "not a port: "},
      {{"--colour", "red"}, "unknown flag: --colour"},
      {{"--wireguard-interface", "qvs0", "--dns-host", "internet.test"}, "not NAME=ADDRESS"},
      {{"--wireguard-interface", "qvs0", "--dns-host", "=198.51.100.1"}, "not NAME=ADDRESS"},
      {{"--dns-host", "internet.test=198.51.100.1"}, "--dns-host needs --wireguard-interface"},
  };
  for (const auto& [flags, message] : cases) {
    const auto parsed = parse_program_options(flags);
    ASSERT_FALSE(parsed.has_value()) << message;
    EXPECT_THAT(parsed.error(), HasSubstr(message));
  }
}

}  // namespace
}  // namespace qv::local_service
