#pragma once

// What a tunnel's network settings ask of the system, checked and in kernel terms: the TUN's
// addresses, the routes of our table (through the TUN, or thrown back to the rules that follow
// for an excluded range), our policy rules, the resolver's servers and the MTU. Pure; the
// tunnel network brings a plan into effect.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ip_prefix.hpp"
#include "qv/base/result.hpp"
#include "qv/netext/network_settings.hpp"

namespace qv::netext::network {

// One policy rule: "[not fwmark <mark> | fwmark <mark>] [to <destination>] [ipproto <p>]
// [dport <port>] lookup <table> [suppress_prefixlength 0]" at a priority.
struct RoutingRule {
  int family = AF_INET;
  std::uint32_t priority = 0;
  std::optional<IpPrefix> destination;
  std::optional<std::uint32_t> unless_mark;  // packets without this mark only
  std::optional<std::uint32_t> with_mark;    // packets with this mark only
  std::uint32_t table = 0;
  std::optional<std::uint8_t> ip_protocol;
  std::optional<std::uint16_t> destination_port;
  // The table's default routes do not count ("suppress_prefixlength 0"). The kernel reports
  // it, but libnl does not read it back: rules read from the system have it false.
  bool suppress_default_routes = false;

  friend auto operator<=>(const RoutingRule&, const RoutingRule&) = default;
};

struct RoutingIds {
  std::uint32_t table = 0;          // our table
  std::uint32_t rule_priority = 0;  // earlier runs' excluded-route rules; the catch-all rule next
  std::uint32_t socket_mark = 0;    // the mark of packets that go around the tunnel
};

// A route of our table: through the TUN, or a throw route, which sends what it matches on to
// the rules after ours (the main table) so that an excluded range bypasses the tunnel.
struct TableRoute {
  IpPrefix destination;  // host bits cleared
  bool thrown = false;

  friend auto operator<=>(const TableRoute&, const TableRoute&) = default;
};

struct TunnelPlan {
  std::vector<IpPrefix> addresses;  // on the TUN, as given (host bits kept)
  // Our table: the included routes, then the excluded ones as throw routes. A range both
  // included and excluded is excluded; otherwise the longest prefix decides, as in any table.
  std::vector<TableRoute> routes;
  std::vector<RoutingRule> rules;
  std::vector<std::string> name_servers;
  std::optional<int> mtu;
};

// The priorities our rules take: the excluded routes' (rules of earlier runs, only ever
// removed) and the catch-all rule's.
inline std::uint32_t excluded_priority(const RoutingIds& ids) {
  return ids.rule_priority;
}
inline std::uint32_t catch_all_priority(const RoutingIds& ids) {
  return ids.rule_priority + 1;
}

// The held block's rules ahead of ours, when local networks stay outside it: the extension's
// marked packets to the main table, DNS (UDP and TCP port 53) into our table, and then the
// main table without its default routes.
inline std::uint32_t block_mark_priority(const RoutingIds& ids) {
  return ids.rule_priority - 3;
}
inline std::uint32_t block_dns_priority(const RoutingIds& ids) {
  return ids.rule_priority - 2;
}
inline std::uint32_t block_local_priority(const RoutingIds& ids) {
  return ids.rule_priority - 1;
}
// Those rules for IPv4 and IPv6, in the order they are put in place.
std::vector<RoutingRule> local_exception_rules(const RoutingIds& ids);

// The rules "not fwmark <mark> lookup <table>" for IPv4 and IPv6.
std::vector<RoutingRule> catch_all_rules(const RoutingIds& ids);

// Checks the settings and turns them into a plan. Fails on an address, mask, prefix length,
// name server or MTU that the system could not take, naming it. Routes and rules appear
// once each, in a fixed order.
Result<TunnelPlan, std::string> plan_tunnel(const NetworkSettings& settings, const RoutingIds& ids);

// Refuses a plan that puts one of the machine's gateways on the TUN: the gateway would become
// a local address and the machine would lose its way out, the tunnel's server included.
Result<void, std::string> check_gateways(const TunnelPlan& plan,
                                         const std::vector<IpPrefix>& gateways);

}  // namespace qv::netext::network
