/*
 * Turns address text from an endpoint into parsed addresses: the comma-separated DNS list becomes
 * a vector, and the internal IPv4 address is paired with the first IPv4 DNS server for probing the
 * tunnel.
 */
#include "qv/vpn/protocol_context.hpp"

#include <algorithm>
#include <string_view>

#include "qv/tunnel/address.hpp"

namespace qv::vpn {
namespace {

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kWhiteSpace);
  // Blank text has to leave here: substr throws when its start is npos.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

}  // namespace

Result<std::vector<asio::ip::address>> TunnelContext::parse_dns(const api::Endpoint& endpoint) {
  std::vector<asio::ip::address> addresses;
  std::string_view rest = endpoint.dns;
  for (;;) {
    const auto comma = rest.find(',');
    const auto piece = rest.substr(0, comma);
    const auto address = tunnel::parse_ip_address(trimmed(piece));
    // The error carries the piece as received, blanks included.
    if (!address) return unexpected(Error::InvalidField{"dns", std::string(piece)});
    addresses.push_back(*address);
    if (comma == std::string_view::npos) return addresses;
    rest.remove_prefix(comma + 1);
  }
}

Result<ProbeAddresses> probe_addresses(const api::Endpoint& endpoint) {
  const auto internal = tunnel::parse_ip_address(endpoint.internal_ip);
  // Unlike the DNS pieces, internal_ip is parsed without trimming it here.
  if (!internal || !internal->is_v4()) {
    return unexpected(Error::Setup{"invalid protocol IPv4 address"});
  }
  auto dns = TunnelContext::parse_dns(endpoint);
  if (!dns) return unexpected(std::move(dns.error()));
  const auto target = std::ranges::find_if(*dns, [](const auto& a) { return a.is_v4(); });
  if (target == dns->end()) return unexpected(Error::Setup{"no protocol IPv4 DNS probe target"});
  return ProbeAddresses{internal->to_v4(), target->to_v4()};
}

}  // namespace qv::vpn
