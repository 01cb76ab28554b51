/*
 * Turns the text fields of an endpoint and a private key into a TunnelConfig, stopping at the
 * first field that does not read and naming it in an InvalidField. Address fields are quoted in
 * the error, while key fields are replaced by a placeholder. The finished configuration can then
 * go to probe_addresses, which picks an IPv4 pair from it, or to use_loopback_endpoint, which
 * changes its endpoint in place.
 */
#include "qv/tunnel/endpoint.hpp"

#include <algorithm>

#include "text.hpp"

namespace qv::tunnel {
namespace {

// Stands in for a key in every error text.
constexpr std::string_view kRedacted = "<redacted>";

// Copies both texts, so the error does not depend on the views it was made from.
qv::unexpected<InvalidField> invalid(std::string_view field, std::string_view text) {
  return qv::unexpected(InvalidField{std::string(field), std::string(text)});
}

qv::Result<std::vector<asio::ip::address>, InvalidField> dns_addresses(std::string_view dns) {
  std::vector<asio::ip::address> addresses;
  std::string_view refused;
  const bool all = text::for_each_piece(dns, ',', [&](std::string_view piece) {
    // Only the parser sees the trimmed piece; the error quotes the piece with its surrounding
    // white space.
    const auto address = parse_ip_address(text::trim(piece));
    if (!address) refused = piece;
    if (address) addresses.push_back(*address);
    return address.has_value();
  });
  if (!all) return invalid("dns", refused);
  return addresses;
}

qv::Result<std::vector<IpPrefix>, InvalidField> allowed_prefixes(std::string_view allowed_ips) {
  std::vector<IpPrefix> prefixes;
  std::string_view refused;
  const bool all = text::for_each_piece(allowed_ips, ',', [&](std::string_view piece) {
    auto prefix = IpPrefix::from_str(piece);
    if (!prefix) refused = piece;
    if (prefix) prefixes.push_back(*prefix);
    return prefix.has_value();
  });
  if (!all) return invalid("allowed_ips", refused);
  return prefixes;
}

qv::Result<Key, InvalidField> key_field(std::string_view field, std::string_view text) {
  auto key = Key::from_base64(text);
  // The decoder's reason is dropped as well, so a wrong length and a bad symbol give the same
  // error.
  if (!key) return invalid(field, kRedacted);
  return std::move(*key);
}

}  // namespace

std::string InvalidField::message() const {
  return fmt::format("the middleware returned an invalid {}: {}", field, text);
}

// The checks run in a fixed order, addresses before keys, so with several bad fields only the
// earliest is reported.
qv::Result<TunnelConfig, InvalidField> tunnel_config(std::string_view private_key,
                                                     const EndpointFields& endpoint) {
  const auto internal_ip = parse_ip_address(text::trim(endpoint.internal_ip));
  if (!internal_ip) return invalid("internal_ip", endpoint.internal_ip);
  auto dns = dns_addresses(endpoint.dns);
  if (!dns) return qv::unexpected(std::move(dns.error()));
  auto allowed_ips = allowed_prefixes(endpoint.allowed_ips);
  if (!allowed_ips) return qv::unexpected(std::move(allowed_ips.error()));
  // Unlike internal_ip, this text is not trimmed here. It must hold a literal address and a port,
  // with IPv6 in brackets as in "[2001:db8::1]:443"; a host name is refused.
  const auto server = SocketAddress::parse(endpoint.server_endpoint);
  if (!server) return invalid("server_endpoint", endpoint.server_endpoint);

  auto own_key = key_field("private_key", private_key);
  if (!own_key) return qv::unexpected(std::move(own_key.error()));
  auto peer_key = key_field("server_public_key", endpoint.server_public_key);
  if (!peer_key) return qv::unexpected(std::move(peer_key.error()));
  std::optional<Key> preshared_key;
  // An absent preshared key is fine, but one that is present and unreadable fails the whole call,
  // as does an empty one, which decodes to 0 bytes.
  if (endpoint.preshared_key) {
    auto key = key_field("preshared_key", *endpoint.preshared_key);
    if (!key) return qv::unexpected(std::move(key.error()));
    preshared_key = std::move(*key);
  }

  // The interface gets its address as a /32 or /128 prefix. An MTU above kMaxMtu is lowered to it,
  // and a smaller one is kept.
  return TunnelConfig{
      .private_key = std::move(*own_key),
      .addresses = {IpPrefix::host(*internal_ip)},
      .dns = std::move(*dns),
      .public_key = std::move(*peer_key),
      .preshared_key = std::move(preshared_key),
      .endpoint = *server,
      .allowed_ips = std::move(*allowed_ips),
      .persistent_keepalive = kPersistentKeepalive,
      .mtu = std::min(endpoint.mtu, kMaxMtu),
  };
}

// Takes the first IPv4 entry of each list. Since tunnel_config stores a single interface address,
// an IPv6 internal_ip ends in the error here even when an IPv4 DNS server exists.
qv::Result<ProbeAddresses, InvalidField> probe_addresses(const TunnelConfig& config) {
  const auto source = std::find_if(config.addresses.begin(), config.addresses.end(),
                                   [](const IpPrefix& prefix) { return prefix.address().is_v4(); });
  const auto destination =
      std::find_if(config.dns.begin(), config.dns.end(),
                   [](const asio::ip::address& address) { return address.is_v4(); });
  if (source == config.addresses.end() || destination == config.dns.end()) {
    return invalid("internal_ip / dns", "no IPv4 address to check the tunnel with");
  }
  return ProbeAddresses{source->address().to_v4(), destination->to_v4()};
}

qv::Result<void, InvalidField> use_loopback_endpoint(TunnelConfig& config,
                                                     const SocketAddress& local) {
  // Any 127.x.x.x address counts as loopback, but IPv6 "::1" does not. A refusal leaves the
  // configuration untouched.
  const bool loopback_v4 = local.address.is_v4() && local.address.to_v4().to_bytes()[0] == 127;
  if (!loopback_v4 || local.port == 0) {
    return invalid("Tessline loopback endpoint", local.to_string());
  }
  config.endpoint = local;
  return {};
}

}  // namespace qv::tunnel
