/*
 * Turns network settings into a TunnelPlan. plan_tunnel runs the IPv4 and then the IPv6 helper,
 * which append addresses to the plan and collect routes in one RouteSets; once both have run it
 * builds the route list, the policy rules, the name servers and the MTU. The first bad value ends
 * the work with a message, so a caller gets a whole plan or none. The rule builders take their
 * priorities, mark and table from the same RoutingIds, and check_gateways is a separate test to
 * run on a finished plan.
 */
#include "tunnel_plan.hpp"

#include <fmt/core.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

#include <algorithm>
#include <set>

namespace qv::netext::network {
namespace {

// The included and excluded routes of both families, host bits cleared.
struct RouteSets {
  // Sets, so that a route given twice collapses to one and the plan's route order does not depend
  // on the order of the settings.
  std::set<IpPrefix> included;
  std::set<IpPrefix> excluded;
};

Result<void, std::string> plan_ipv4(const IPv4Settings& ipv4, TunnelPlan& plan, RouteSets& routes) {
  // Addresses and masks are paired by index, so the counts have to agree before the loop reads
  // subnet_masks[i].
  if (ipv4.subnet_masks.size() != ipv4.addresses.size()) {
    return qv::unexpected(fmt::format("{} IPv4 addresses with {} subnet masks",
                                      ipv4.addresses.size(), ipv4.subnet_masks.size()));
  }
  for (std::size_t i = 0; i < ipv4.addresses.size(); ++i) {
    auto address = ipv4_prefix(ipv4.addresses[i], ipv4.subnet_masks[i]);
    if (!address) return qv::unexpected(std::move(address.error()));
    // A repeated address is added once. The linear search keeps the order of the settings, which a
    // set would lose.
    if (std::find(plan.addresses.begin(), plan.addresses.end(), *address) == plan.addresses.end()) {
      plan.addresses.push_back(*address);
    }
  }
  for (const auto& route : ipv4.included_routes) {
    auto prefix = ipv4_prefix(route.destination, route.subnet_mask);
    if (!prefix) return qv::unexpected(std::move(prefix.error()));
    routes.included.insert(prefix->network());
  }
  for (const auto& route : ipv4.excluded_routes) {
    auto prefix = ipv4_prefix(route.destination, route.subnet_mask);
    if (!prefix) return qv::unexpected(std::move(prefix.error()));
    // Cleared in the same way as the included routes, because plan_tunnel looks those up in this
    // set by equality.
    routes.excluded.insert(prefix->network());
  }
  return {};
}

// The steps of plan_ipv4 with a prefix length in place of a mask. It adds to what the IPv4 pass
// left in the plan and the sets, so IPv4 addresses come first.
Result<void, std::string> plan_ipv6(const IPv6Settings& ipv6, TunnelPlan& plan, RouteSets& routes) {
  if (ipv6.prefix_lengths.size() != ipv6.addresses.size()) {
    return qv::unexpected(fmt::format("{} IPv6 addresses with {} prefix lengths",
                                      ipv6.addresses.size(), ipv6.prefix_lengths.size()));
  }
  for (std::size_t i = 0; i < ipv6.addresses.size(); ++i) {
    auto address = ipv6_prefix(ipv6.addresses[i], ipv6.prefix_lengths[i]);
    if (!address) return qv::unexpected(std::move(address.error()));
    if (std::find(plan.addresses.begin(), plan.addresses.end(), *address) == plan.addresses.end()) {
      plan.addresses.push_back(*address);
    }
  }
  for (const auto& route : ipv6.included_routes) {
    auto prefix = ipv6_prefix(route.destination, route.prefix_length);
    if (!prefix) return qv::unexpected(std::move(prefix.error()));
    routes.included.insert(prefix->network());
  }
  for (const auto& route : ipv6.excluded_routes) {
    auto prefix = ipv6_prefix(route.destination, route.prefix_length);
    if (!prefix) return qv::unexpected(std::move(prefix.error()));
    routes.excluded.insert(prefix->network());
  }
  return {};
}

}  // namespace

// The kernel keeps separate rule lists for IPv4 and IPv6, hence one rule for each family at the
// same priority. With rule_priority 100 they sit at 101; a packet carrying socket_mark does not
// match and goes on to the rules after them.
std::vector<RoutingRule> catch_all_rules(const RoutingIds& ids) {
  std::vector<RoutingRule> rules;
  for (const int family : {AF_INET, AF_INET6}) {
    rules.push_back(RoutingRule{.family = family,
                                .priority = catch_all_priority(ids),
                                .destination = std::nullopt,
                                .unless_mark = ids.socket_mark,
                                .with_mark = std::nullopt,
                                .table = ids.table,
                                .ip_protocol = std::nullopt,
                                .destination_port = std::nullopt,
                                .suppress_default_routes = false});
  }
  return rules;
}

// Returns eight rules: a mark rule and two DNS rules for each family, then a local rule for each.
// With rule_priority 100 the kernel tries the mark at 97, DNS at 98 and local networks at 99, all
// ahead of the catch-all rule at 101. The priorities are unsigned subtractions, so rule_priority
// has to be at least 3.
std::vector<RoutingRule> local_exception_rules(const RoutingIds& ids) {
  const auto rule = [](int family, std::uint32_t priority, std::uint32_t table) {
    RoutingRule made;
    made.family = family;
    made.priority = priority;
    made.table = table;
    return made;
  };
  std::vector<RoutingRule> rules;
  for (const int family : {AF_INET, AF_INET6}) {
    // Ahead of the DNS rules, so that a marked socket's own queries to port 53 go by the main
    // table too.
    auto marked = rule(family, block_mark_priority(ids), RT_TABLE_MAIN);
    marked.with_mark = ids.socket_mark;
    rules.push_back(marked);
    for (const std::uint8_t protocol : {IPPROTO_UDP, IPPROTO_TCP}) {
      auto dns = rule(family, block_dns_priority(ids), ids.table);
      dns.ip_protocol = protocol;
      dns.destination_port = 53;
      rules.push_back(dns);
    }
  }
  // A second pass, so that the mark and DNS rules of both families stand in the list before a rule
  // that opens the main table to local traffic.
  for (const int family : {AF_INET, AF_INET6}) {
    auto local = rule(family, block_local_priority(ids), RT_TABLE_MAIN);
    // A default route has prefix length 0. Without it the main table answers only for its more
    // specific routes, such as a local network, and other packets fall through to the next rule.
    local.suppress_default_routes = true;
    rules.push_back(local);
  }
  return rules;
}

Result<TunnelPlan, std::string> plan_tunnel(const NetworkSettings& settings,
                                            const RoutingIds& ids) {
  TunnelPlan plan;
  RouteSets routes;
  if (settings.ipv4) {
    auto planned = plan_ipv4(*settings.ipv4, plan, routes);
    if (!planned) return qv::unexpected(std::move(planned.error()));
  }
  if (settings.ipv6) {
    auto planned = plan_ipv6(*settings.ipv6, plan, routes);
    if (!planned) return qv::unexpected(std::move(planned.error()));
  }
  for (const auto& route : routes.included) {
    if (!routes.excluded.contains(route)) plan.routes.push_back({.destination = route});
  }
  for (const auto& route : routes.excluded) {
    plan.routes.push_back({.destination = route, .thrown = true});
  }
  // The plan carries the catch-all rules alone; a caller who wants the local exceptions asks
  // local_exception_rules for them.
  plan.rules = catch_all_rules(ids);
  if (settings.dns) {
    for (const auto& server : settings.dns->servers) {
      // A resolver file line: anything but an address could add directives of its own.
      if (!is_name_server_address(server)) {
        return qv::unexpected(fmt::format("not a DNS server address: \"{}\"", server));
      }
      plan.name_servers.push_back(server);
    }
  }
  if (settings.mtu) {
    // No MTU in the settings leaves plan.mtu empty; one that is given has to be at least 1.
    if (*settings.mtu <= 0) return qv::unexpected(fmt::format("not an MTU: {}", *settings.mtu));
    plan.mtu = settings.mtu;
  }
  return plan;
}

Result<void, std::string> check_gateways(const TunnelPlan& plan,
                                         const std::vector<IpPrefix>& gateways) {
  for (const auto& address : plan.addresses) {
    for (const auto& gateway : gateways) {
      if (address.address() == gateway.address()) {
        return qv::unexpected(fmt::format("the tunnel address {} is the machine's gateway",
                                          address.address().to_string()));
      }
    }
  }
  return {};
}

}  // namespace qv::netext::network
