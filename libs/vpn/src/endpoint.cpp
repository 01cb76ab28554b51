/*
 * Turns an offered endpoint and the device's private key into a checked tunnel configuration.
 * Fields that do not read are refused with an InvalidField that quotes them, except keys, whose
 * text is never quoted. tunnel_config gives a whole configuration or an error; probe_addresses
 * then picks from it the IPv4 pair for checking the tunnel, and use_loopback_endpoint can swap its
 * server for an address on this machine.
 */
#include "qv/vpn/endpoint.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qv/base/text.hpp"
#include "qv/tunnel/ip_prefix.hpp"
#include "qv/tunnel/key.hpp"

namespace qv::vpn {
namespace {

// Stands in for a key in every error text.
constexpr std::string_view kRedacted = "<redacted>";
// The MTUs an offer may name: from the smallest datagram every IPv4 host takes to the largest
// MTU a TUN device takes; anything else is a broken offer, not a server's choice.
constexpr std::uint32_t kMinOfferedMtu = 576;
constexpr std::uint32_t kMaxOfferedMtu = 65535;

unexpected<Error> invalid(std::string_view field, std::string_view text) {
  return unexpected(Error(Error::InvalidField{std::string(field), std::string(text)}));
}

Result<std::vector<asio::ip::address>> dns_addresses(std::string_view dns) {
  std::vector<asio::ip::address> addresses;
  std::string_view refused;
  const bool all = base::for_each_piece(dns, ',', [&](std::string_view piece) {
    const auto address = tunnel::parse_ip_address(base::trim_white_space(piece));
    // A server on loopback would be whatever listens on this machine, not the tunnel's.
    const bool usable = address && !address->is_loopback();
    // The piece is kept untrimmed, so the error shows it as it was sent. It is a view into `dns`,
    // which outlives it here.
    if (!usable) refused = piece;
    if (usable) addresses.push_back(*address);
    return usable;
  });
  if (!all) return invalid("dns", refused);
  return addresses;
}

Result<std::vector<tunnel::IpPrefix>> allowed_prefixes(std::string_view allowed_ips) {
  std::vector<tunnel::IpPrefix> prefixes;
  std::string_view refused;
  // Unlike the DNS list, pieces are handed to the parser here without trimming white space. One
  // bad prefix refuses the whole list, so no configuration is built with only part of the routes.
  const bool all = base::for_each_piece(allowed_ips, ',', [&](std::string_view piece) {
    auto prefix = tunnel::IpPrefix::from_str(piece);
    if (!prefix) refused = piece;
    if (prefix) prefixes.push_back(*prefix);
    return prefix.has_value();
  });
  if (!all) return invalid("allowed_ips", refused);
  return prefixes;
}

// Whether a server can be at `address`: not this machine, nowhere, or a group.
bool is_server_address(asio::ip::address address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  const bool broadcast = address.is_v4() && address.to_v4() == asio::ip::address_v4::broadcast();
  return !address.is_loopback() && !address.is_unspecified() && !address.is_multicast() &&
         !broadcast;
}

Result<tunnel::Key> key_field(std::string_view field, std::string_view text) {
  auto key = tunnel::Key::from_base64(text);
  if (!key) return invalid(field, kRedacted);
  return std::move(*key);
}

}  // namespace

// The fields are checked in a fixed order, and the first bad one decides the error. Nothing is
// moved into the configuration until all of them have passed.
Result<tunnel::TunnelConfig> tunnel_config(std::string_view private_key,
                                           const api::Endpoint& endpoint) {
  const auto internal_ip = tunnel::parse_ip_address(base::trim_white_space(endpoint.internal_ip));
  if (!internal_ip) return invalid("internal_ip", endpoint.internal_ip);
  auto dns = dns_addresses(endpoint.dns);
  if (!dns) return unexpected(std::move(dns.error()));
  auto allowed_ips = allowed_prefixes(endpoint.allowed_ips);
  if (!allowed_ips) return unexpected(std::move(allowed_ips.error()));
  const auto server = tunnel::SocketAddress::parse(endpoint.server_endpoint);
  if (!server || server->port == 0 || !is_server_address(server->address)) {
    return invalid("server_endpoint", endpoint.server_endpoint);
  }
  // Values outside the range refuse the offer, whereas an accepted value above tunnel::kMaxMtu is
  // lowered to that limit when the configuration is built.
  if (endpoint.mtu < kMinOfferedMtu || endpoint.mtu > kMaxOfferedMtu) {
    return invalid("mtu", std::to_string(endpoint.mtu));
  }

  auto own_key = key_field("private_key", private_key);
  if (!own_key) return unexpected(std::move(own_key.error()));
  auto peer_key = key_field("server_public_key", endpoint.server_public_key);
  if (!peer_key) return unexpected(std::move(peer_key.error()));
  std::optional<tunnel::Key> preshared_key;
  // An absent preshared key is fine, but one that is present and unreadable fails the call; going
  // on without it would hide the broken offer behind a handshake that cannot succeed.
  if (endpoint.preshared_key) {
    auto key = key_field("preshared_key", *endpoint.preshared_key);
    if (!key) return unexpected(std::move(key.error()));
    preshared_key = std::move(*key);
  }

  return tunnel::TunnelConfig{
      .private_key = std::move(*own_key),
      .addresses = {tunnel::IpPrefix::host(*internal_ip)},
      .dns = std::move(*dns),
      .public_key = std::move(*peer_key),
      .preshared_key = std::move(preshared_key),
      .endpoint = *server,
      .allowed_ips = std::move(*allowed_ips),
      .persistent_keepalive = tunnel::kPersistentKeepalive,
      .mtu = std::min(endpoint.mtu, tunnel::kMaxMtu),
  };
}

Result<ProbeAddresses> probe_addresses(const tunnel::TunnelConfig& config) {
  const auto source = std::ranges::find_if(
      config.addresses, [](const auto& prefix) { return prefix.address().is_v4(); });
  const auto destination =
      std::ranges::find_if(config.dns, [](const auto& address) { return address.is_v4(); });
  // Both addresses must be IPv4, and to_v4() below throws for anything else, so this check has to
  // come first. An IPv6-only configuration therefore ends here, although tunnel_config accepts it.
  if (source == config.addresses.end() || destination == config.dns.end()) {
    return invalid("internal_ip / dns", "no IPv4 address to check the tunnel with");
  }
  return ProbeAddresses{source->address().to_v4(), destination->to_v4()};
}

Result<void> use_loopback_endpoint(tunnel::TunnelConfig& config,
                                   const tunnel::SocketAddress& local) {
  const bool loopback_v4 = local.address.is_v4() && local.address.to_v4().to_bytes()[0] == 127;
  if (!loopback_v4 || local.port == 0) {
    return invalid("Tessline loopback endpoint", local.to_string());
  }
  config.endpoint = local;
  return {};
}

}  // namespace qv::vpn
