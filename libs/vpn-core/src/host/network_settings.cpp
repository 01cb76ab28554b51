/*
 * Builds the settings for a blocking tunnel and for a WireGuard tunnel, and writes either kind as
 * compact JSON for the host. Both builders see to it that the tunnel has an IPv6 address and an
 * IPv6 route, even when the configuration names none.
 */
#include "qv/vpn_core/network_settings.hpp"

#include <algorithm>

#include "qv/json/codec.hpp"

namespace qv::vpn_core::host {
namespace {

constexpr const char* kPlaceholderIpv6 = "fd00:7176:726c::1/128";

const char* mode_text(Mode mode) {
  return mode == Mode::Block ? "block" : "tunnel";
}

std::vector<std::string> prefix_texts(const std::vector<tunnel::IpPrefix>& prefixes) {
  std::vector<std::string> texts;
  texts.reserve(prefixes.size());
  for (const auto& prefix : prefixes) texts.push_back(prefix.to_string());
  return texts;
}

bool has_ipv6(const std::vector<tunnel::IpPrefix>& prefixes) {
  return std::ranges::any_of(
      prefixes, [](const tunnel::IpPrefix& prefix) { return prefix.address().is_v6(); });
}

}  // namespace

std::string to_json(const NetworkSettings& settings) {
  json::Json object = json::Json::object();
  object["mode"] = mode_text(settings.mode);
  object["remote_address"] = settings.remote_address;
  object["addresses"] = settings.addresses;
  object["included_routes"] = settings.included_routes;
  object["excluded_routes"] = settings.excluded_routes;
  object["dns_servers"] = settings.dns_servers;
  object["mtu"] = settings.mtu;
  object["kill_switch"] = settings.kill_switch;
  return json::compact(object);
}

NetworkSettings block_settings(bool kill_switch) {
  // Both default routes lead into the tunnel and nothing is excluded, so traffic of either IP
  // version is captured; Host::block() then closes its descriptor.
  return NetworkSettings{
      .mode = Mode::Block,
      .remote_address = "127.0.0.1",
      .addresses = {"10.255.255.254/32", kPlaceholderIpv6},
      .included_routes = {"0.0.0.0/0", "::/0"},
      .excluded_routes = {},
      .dns_servers = {},
      .mtu = 1280,
      .kill_switch = kill_switch,
  };
}

NetworkSettings wireguard_settings(const tunnel::TunnelConfig& config, bool kill_switch) {
  NetworkSettings settings;
  settings.mode = Mode::Tunnel;
  settings.addresses = prefix_texts(config.addresses);
  // An IPv4-only configuration still gets the ::/0 route below, and the placeholder gives the
  // tunnel an IPv6 address to go with it.
  if (!has_ipv6(config.addresses)) settings.addresses.emplace_back(kPlaceholderIpv6);
  settings.included_routes = prefix_texts(config.allowed_ips);
  if (!has_ipv6(config.allowed_ips)) settings.included_routes.emplace_back("::/0");
  settings.remote_address = config.endpoint.address.to_string();
  for (const auto& server : config.dns) settings.dns_servers.push_back(server.to_string());
  settings.mtu = config.mtu;
  settings.kill_switch = kill_switch;
  return settings;
}

}  // namespace qv::vpn_core::host
