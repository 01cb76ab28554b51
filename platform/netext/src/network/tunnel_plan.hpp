#pragma once

// What a tunnel's network settings ask of the system, checked and in kernel terms: the TUN's
// addresses, the routes of our table, our policy rules, the resolver's servers and the MTU.
// Pure; the tunnel network brings a plan into effect.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ip_prefix.hpp"
#include "qv/base/result.hpp"
#include "qv/netext/network_settings.hpp"

namespace qv::netext::network {

// One policy rule: "[not fwmark <mark> | fwmark <mark>] [to <destination>] lookup <table>" at
// a priority.
struct RoutingRule {
  int family = AF_INET;
  std::uint32_t priority = 0;
  std::optional<IpPrefix> destination;
  std::optional<std::uint32_t> unless_mark;  // packets without this mark only
  std::optional<std::uint32_t> with_mark;    // packets with this mark only
  std::uint32_t table = 0;

  friend auto operator<=>(const RoutingRule&, const RoutingRule&) = default;
};

struct RoutingIds {
  std::uint32_t table = 0;          // our table
  std::uint32_t rule_priority = 0;  // the excluded routes' rules; the catch-all rule is next
  std::uint32_t socket_mark = 0;    // the mark of packets that go around the tunnel
};

struct TunnelPlan {
  std::vector<IpPrefix> addresses;  // on the TUN, as given (host bits kept)
  std::vector<IpPrefix> routes;     // through the TUN in our table, host bits cleared
  std::vector<RoutingRule> rules;
  std::vector<std::string> name_servers;
  std::optional<int> mtu;
};

// The priorities our rules take: the excluded routes' and the catch-all rule's.
inline std::uint32_t excluded_priority(const RoutingIds& ids) {
  return ids.rule_priority;
}
inline std::uint32_t catch_all_priority(const RoutingIds& ids) {
  return ids.rule_priority + 1;
}

// The rules "not fwmark <mark> lookup <table>" for IPv4 and IPv6.
std::vector<RoutingRule> catch_all_rules(const RoutingIds& ids);

// Checks the settings and turns them into a plan. Fails on an address, mask, prefix length,
// name server or MTU that the system could not take, naming it. Routes and rules appear
// once each, in a fixed order.
Result<TunnelPlan, std::string> plan_tunnel(const NetworkSettings& settings, const RoutingIds& ids);

}  // namespace qv::netext::network
