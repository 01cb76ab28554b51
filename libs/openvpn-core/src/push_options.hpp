#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/openvpn_core/client.hpp"

// The options of the server's PUSH_REPLY messages, collected across continuations.
namespace qv::openvpn_core {

struct PushedRoute {
  std::string address;
  int prefix_length = 32;
  int metric = -1;
  bool ipv6 = false;
};

struct PushedOptions {
  std::string ifconfig_local;
  std::string ifconfig_second;  // the netmask (subnet) or the peer's address (net30, p2p)
  std::string topology = "net30";
  std::string route_gateway;
  std::vector<std::string> ifconfig_ipv6;  // "address/prefix" entries; never accepted below
  std::vector<PushedRoute> routes;
  bool redirect_ipv4 = false;
  bool redirect_ipv6 = false;
  unsigned redirect_flags = 0;
  std::vector<std::string> dhcp_dns;
  DnsOptions dns;  // from the "dns" option, which takes precedence over dhcp-option DNS
  std::optional<int> tun_mtu;
  std::optional<std::uint32_t> peer_id;
  std::string cipher;
  std::optional<int> ping_seconds;
  std::optional<int> ping_restart_seconds;
  bool tls_ekm = false;
  bool cc_exit = false;
  bool block_ipv6 = false;
  std::optional<int> reneg_seconds;
};

// Flags of tun_builder_reroute_gw.
inline constexpr unsigned kRedirectEnable = 1U << 0;
inline constexpr unsigned kRedirectRerouteGateway = 1U << 1;
inline constexpr unsigned kRedirectLocal = 1U << 2;
inline constexpr unsigned kRedirectDef1 = 1U << 4;
inline constexpr unsigned kRedirectBypassDhcp = 1U << 5;
inline constexpr unsigned kRedirectBypassDns = 1U << 6;
inline constexpr unsigned kRedirectBlockLocal = 1U << 7;
inline constexpr unsigned kRedirectIpv4 = 1U << 8;
inline constexpr unsigned kRedirectIpv6 = 1U << 9;

enum class PushStatus { More, Complete };

// Adds one PUSH_REPLY message (the text after "PUSH_REPLY,"); More while "push-continuation 2"
// says others follow. An error names the option that could not be read.
std::expected<PushStatus, std::string> add_push_reply(PushedOptions& options,
                                                      std::string_view text);

// A dotted netmask's prefix length; nothing when the mask is not contiguous.
std::optional<int> netmask_prefix(std::string_view netmask);

}  // namespace qv::openvpn_core
