#pragma once

#include <asio/ip/address.hpp>
#include <functional>
#include <optional>
#include <vector>

#include "qv/api/endpoint.hpp"
#include "qv/vpn/endpoint.hpp"
#include "qv/vpn/error.hpp"

namespace qv::vpn {

// Called by an engine, from any of its threads, with the TUN descriptor of the tunnel it
// created (0 or more), or with nothing when it has none. The descriptor stays the engine's;
// the connector duplicates it. An error fails the engine's start.
using TunnelCallback = std::function<Result<void>(std::optional<int> descriptor)>;

// What an engine gets besides the descriptor.
struct TunnelContext {
  std::vector<asio::ip::address> dns;  // from the endpoint's "dns"
  api::Endpoint endpoint;              // the OpenVPN engine reads its "mtu"
  TunnelCallback on_tunnel;

  // The endpoint's "dns" split at every ",", each piece read as an IP address without its
  // surrounding white space; the first piece that does not read gives InvalidField "dns" with
  // that piece as it was sent.
  static Result<std::vector<asio::ip::address>> parse_dns(const api::Endpoint& endpoint);
};

// The addresses with which the connector checks a protocol tunnel: the endpoint's
// "internal_ip" (Setup "invalid protocol IPv4 address" unless it is IPv4) and the first IPv4
// address of its "dns" (the error of TunnelContext::parse_dns, or Setup "no protocol IPv4 DNS
// probe target" when it has none).
Result<ProbeAddresses> probe_addresses(const api::Endpoint& endpoint);

}  // namespace qv::vpn
