#include "qv/vpn/protocol_descriptor.hpp"

#include <gtest/gtest.h>

#include "qv/vpn/protocol_context.hpp"

namespace qv::vpn {
namespace {

using asio::ip::make_address;
using asio::ip::make_address_v4;

api::Transport openvpn_at(std::string address) {
  api::Transport::OpenVpn openvpn;
  openvpn.address = std::move(address);
  return {openvpn};
}

api::Transport ikev2_at(std::string address) {
  api::Transport::Ikev2 ikev2;
  ikev2.address = std::move(address);
  return {ikev2};
}

api::Endpoint endpoint_with(std::string internal_ip, std::string dns) {
  api::Endpoint endpoint;
  endpoint.internal_ip = std::move(internal_ip);
  endpoint.dns = std::move(dns);
  return endpoint;
}

TEST(ProtocolDescriptor, ServersValidateTheDescriptor) {
  const auto v4 = make_address("198.51.100.7");
  const auto v6 = make_address("2001:db8::7");
  using Servers = std::vector<ProtocolServer>;
  struct Case {
    const char* name;
    ProtocolDescriptor descriptor;
    Result<Servers> expected;
  };
  const Case table[] = {
      {"OpenVPN UDP",
       {openvpn_at("198.51.100.7"), {}, 1194, false},
       Servers{{v4, 1194, ServerKind::Udp}}},
      {"OpenVPN TCP over IPv6",
       {openvpn_at("2001:db8::7"), {}, 443, true},
       Servers{{v6, 443, ServerKind::Tcp}}},
      {"OpenVPN without a port",
       {openvpn_at("198.51.100.7"), {}, std::nullopt, false},
       unexpected(Error::Setup{"invalid OpenVPN port"})},
      {"OpenVPN port 0",
       {openvpn_at("198.51.100.7"), {}, 0, true},
       unexpected(Error::Setup{"invalid OpenVPN port"})},
      {"OpenVPN at a host name",
       {openvpn_at("vpn.example.net"), {}, 1194, false},
       unexpected(Error::InvalidField{"protocol address", "vpn.example.net"})},
      {"OpenVPN with address and port",
       {openvpn_at("198.51.100.7:1194"), {}, 1194, false},
       unexpected(Error::InvalidField{"protocol address", "198.51.100.7:1194"})},
      {"IKEv2",
       {ikev2_at("198.51.100.7"), {}, std::nullopt, false},
       Servers{{v4, 500, ServerKind::Udp},
               {v4, 4500, ServerKind::Udp},
               {v4, std::nullopt, ServerKind::PortlessA},
               {v4, std::nullopt, ServerKind::PortlessB}}},
      {"IKEv2 at a host name",
       {ikev2_at("ikev2.example.net"), {}, std::nullopt, false},
       unexpected(Error::InvalidField{"protocol address", "ikev2.example.net"})},
      {"WireGuard",
       {{api::Transport::WireGuard{}}, {}, 51820, false},
       unexpected(Error::Setup{"invalid engine descriptor"})},
      {"Tessline",
       {{api::StealthTransport{"198.51.100.7:443", "h", "/", "t"}}, {}, 443, true},
       unexpected(Error::Setup{"invalid engine descriptor"})},
      {"unknown transport",
       {{api::Transport::Unknown{}}, {}, 1194, false},
       unexpected(Error::Setup{"invalid engine descriptor"})},
  };
  for (const auto& c : table) {
    EXPECT_EQ(c.descriptor.servers(), c.expected) << c.name;
  }
  EXPECT_EQ(Error(Error::InvalidField{"protocol address", "vpn.example.net"}).text(),
            "the middleware returned an invalid protocol address: vpn.example.net");
}

TEST(ProtocolDescriptor, AnEmptyOfferKeyGivesNoClientKey) {
  const auto without = ProtocolDescriptor::for_step(openvpn_at("198.51.100.7"), "", 1194, false);
  EXPECT_FALSE(without.client_key);
  const auto with = ProtocolDescriptor::for_step(openvpn_at("198.51.100.7"),
                                                 "-----BEGIN PRIVATE KEY-----\n", 443, true);
  ASSERT_TRUE(with.client_key);
  EXPECT_EQ(with.client_key->view(), "-----BEGIN PRIVATE KEY-----\n");
  EXPECT_EQ(with.port, 443);
  EXPECT_TRUE(with.tcp);
}

TEST(TunnelContext, DnsReadsEveryCommaSeparatedPiece) {
  using Addresses = std::vector<asio::ip::address>;
  const std::pair<const char*, Result<Addresses>> table[] = {
      {"10.8.0.1", Addresses{make_address("10.8.0.1")}},
      {"10.8.0.1, fd00::1", Addresses{make_address("10.8.0.1"), make_address("fd00::1")}},
      {" 10.8.0.1 ,\t10.8.0.2 ", Addresses{make_address("10.8.0.1"), make_address("10.8.0.2")}},
      {"", unexpected(Error::InvalidField{"dns", ""})},
      {"10.8.0.1,,10.8.0.2", unexpected(Error::InvalidField{"dns", ""})},
      {"10.8.0.1, dns.example", unexpected(Error::InvalidField{"dns", " dns.example"})},
      {"10.8.0.1,", unexpected(Error::InvalidField{"dns", ""})},
  };
  for (const auto& [dns, expected] : table) {
    EXPECT_EQ(TunnelContext::parse_dns(endpoint_with("10.8.0.2", dns)), expected) << dns;
  }
}

TEST(ProtocolProbeAddresses, TunnelAddressAndFirstIpv4Dns) {
  const auto probe = [](const char* ip, const char* dns) {
    return probe_addresses(endpoint_with(ip, dns));
  };
  EXPECT_EQ(probe("10.8.0.2", "fd00::1, 10.8.0.1, 10.8.0.9"),
            (ProbeAddresses{make_address_v4("10.8.0.2"), make_address_v4("10.8.0.1")}));
  EXPECT_EQ(probe("fd00::2", "10.8.0.1"),
            unexpected(Error::Setup{"invalid protocol IPv4 address"}));
  EXPECT_EQ(probe("not an address", "10.8.0.1"),
            unexpected(Error::Setup{"invalid protocol IPv4 address"}));
  EXPECT_EQ(probe("10.8.0.2", "fd00::1"),
            unexpected(Error::Setup{"no protocol IPv4 DNS probe target"}));
  EXPECT_EQ(probe("10.8.0.2", "10.8.0.1;10.8.0.9"),
            unexpected(Error::InvalidField{"dns", "10.8.0.1;10.8.0.9"}));
}

}  // namespace
}  // namespace qv::vpn
