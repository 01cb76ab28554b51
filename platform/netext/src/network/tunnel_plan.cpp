#include "tunnel_plan.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <set>

namespace qv::netext::network {
namespace {

// The "main" routing table of the kernel.
constexpr std::uint32_t kMainTable = 254;

RoutingRule excluded_rule(const IpPrefix& destination, const RoutingIds& ids) {
  return RoutingRule{.family = destination.family,
                     .priority = excluded_priority(ids),
                     .destination = destination,
                     .unless_mark = std::nullopt,
                     .with_mark = std::nullopt,
                     .table = kMainTable};
}

Result<void, std::string> plan_ipv4(const IPv4Settings& ipv4, const RoutingIds& ids,
                                    TunnelPlan& plan, std::set<IpPrefix>& routes,
                                    std::set<RoutingRule>& rules) {
  if (ipv4.subnet_masks.size() != ipv4.addresses.size()) {
    return qv::unexpected(fmt::format("{} IPv4 addresses with {} subnet masks",
                                      ipv4.addresses.size(), ipv4.subnet_masks.size()));
  }
  for (std::size_t i = 0; i < ipv4.addresses.size(); ++i) {
    auto address = ipv4_prefix(ipv4.addresses[i], ipv4.subnet_masks[i]);
    if (!address) return qv::unexpected(std::move(address.error()));
    if (std::find(plan.addresses.begin(), plan.addresses.end(), *address) == plan.addresses.end()) {
      plan.addresses.push_back(*address);
    }
  }
  for (const auto& route : ipv4.included_routes) {
    auto prefix = ipv4_prefix(route.destination, route.subnet_mask);
    if (!prefix) return qv::unexpected(std::move(prefix.error()));
    routes.insert(prefix->network());
  }
  for (const auto& route : ipv4.excluded_routes) {
    auto prefix = ipv4_prefix(route.destination, route.subnet_mask);
    if (!prefix) return qv::unexpected(std::move(prefix.error()));
    rules.insert(excluded_rule(prefix->network(), ids));
  }
  return {};
}

Result<void, std::string> plan_ipv6(const IPv6Settings& ipv6, const RoutingIds& ids,
                                    TunnelPlan& plan, std::set<IpPrefix>& routes,
                                    std::set<RoutingRule>& rules) {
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
    routes.insert(prefix->network());
  }
  for (const auto& route : ipv6.excluded_routes) {
    auto prefix = ipv6_prefix(route.destination, route.prefix_length);
    if (!prefix) return qv::unexpected(std::move(prefix.error()));
    rules.insert(excluded_rule(prefix->network(), ids));
  }
  return {};
}

}  // namespace

std::vector<RoutingRule> catch_all_rules(const RoutingIds& ids) {
  std::vector<RoutingRule> rules;
  for (const int family : {AF_INET, AF_INET6}) {
    rules.push_back(RoutingRule{.family = family,
                                .priority = catch_all_priority(ids),
                                .destination = std::nullopt,
                                .unless_mark = ids.socket_mark,
                                .with_mark = std::nullopt,
                                .table = ids.table});
  }
  return rules;
}

Result<TunnelPlan, std::string> plan_tunnel(const NetworkSettings& settings,
                                            const RoutingIds& ids) {
  TunnelPlan plan;
  std::set<IpPrefix> routes;
  std::set<RoutingRule> rules;
  if (settings.ipv4) {
    auto planned = plan_ipv4(*settings.ipv4, ids, plan, routes, rules);
    if (!planned) return qv::unexpected(std::move(planned.error()));
  }
  if (settings.ipv6) {
    auto planned = plan_ipv6(*settings.ipv6, ids, plan, routes, rules);
    if (!planned) return qv::unexpected(std::move(planned.error()));
  }
  for (const auto& rule : catch_all_rules(ids)) rules.insert(rule);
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
    if (*settings.mtu <= 0) return qv::unexpected(fmt::format("not an MTU: {}", *settings.mtu));
    plan.mtu = settings.mtu;
  }
  plan.routes.assign(routes.begin(), routes.end());
  plan.rules.assign(rules.begin(), rules.end());
  return plan;
}

}  // namespace qv::netext::network
