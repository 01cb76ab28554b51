// The TUN device and its addresses, routes, rules and DNS over rtnetlink.

#include "qv/netext/tunnel_network.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "qv/base/log.hpp"
#include "resolver_file.hpp"
#include "route_netlink.hpp"
#include "tun_device.hpp"
#include "tunnel_plan.hpp"

namespace qv::netext {
namespace {

using network::IpPrefix;
using network::RoutingRule;

constexpr std::string_view kLogTarget = "qv_netext";

// Whether the kernel speaks IPv6 at all (booted with ipv6.disable=1 it does not).
bool ipv6_available() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno != EAFNOSUPPORT;
  ::close(fd);
  return true;
}

class LinuxTunnelNetwork final : public TunnelNetwork {
 public:
  LinuxTunnelNetwork(network::TunDevice device, network::RouteNetlink netlink,
                     network::RoutingIds ids, unsigned default_mtu,
                     std::filesystem::path resolv_conf)
      : device_(std::move(device)),
        netlink_(std::move(netlink)),
        ids_(ids),
        default_mtu_(default_mtu),
        ipv6_(ipv6_available()),
        resolver_(std::move(resolv_conf)) {}

  ~LinuxTunnelNetwork() override {
    clear();
    ::close(device_.fd);
  }

  Result<void, std::string> apply(const NetworkSettings& settings) override {
    auto plan = network::plan_tunnel(settings, ids_);
    if (!plan) return qv::unexpected(std::move(plan.error()));
    if (!ipv6_) drop_ipv6_rules(*plan);
    const unsigned mtu = plan->mtu ? static_cast<unsigned>(*plan->mtu) : default_mtu_;
    auto done = netlink_.bring_up(device_.index, mtu);
    if (done) done = apply_addresses(plan->addresses);
    // New routes and rules go in before the old ones leave, so that traffic meant for the
    // tunnel never falls through to the main table in between.
    if (done) done = apply_routes(plan->routes);
    if (done) done = apply_rules(plan->rules);
    if (done) {
      done = plan->name_servers.empty() ? resolver_.restore() : resolver_.use(plan->name_servers);
    }
    return done;
  }

  void clear() override {
    for (const std::uint32_t priority :
         {network::excluded_priority(ids_), network::catch_all_priority(ids_)}) {
      warn_on_failure(netlink_.delete_rules_except(priority, {}));
    }
    warn_on_failure(netlink_.delete_routes_except(ids_.table, {}));
    warn_on_failure(netlink_.delete_addresses_except(device_.index, {}));
    warn_on_failure(resolver_.restore());
  }

  int tun_fd() const override { return device_.fd; }
  const std::string& interface_name() const override { return device_.name; }

 private:
  static void warn_on_failure(const Result<void, std::string>& result) {
    if (!result)
      base::log::warn(kLogTarget, "clearing the tunnel's network settings: {}", result.error());
  }

  static void drop_ipv6_rules(network::TunnelPlan& plan) {
    std::erase_if(plan.rules, [](const RoutingRule& rule) { return rule.family == AF_INET6; });
  }

  Result<void, std::string> add_missing_addresses(const std::vector<IpPrefix>& wanted) {
    auto present = netlink_.addresses(device_.index);
    if (!present) return qv::unexpected(std::move(present.error()));
    for (const auto& address : wanted) {
      if (std::ranges::find(*present, address) != present->end()) continue;
      auto added = netlink_.add_address(device_.index, address);
      if (!added) return added;
    }
    return {};
  }

  Result<void, std::string> apply_addresses(const std::vector<IpPrefix>& wanted) {
    // Adding first keeps an IPv4 address on the device throughout: removing the last one would
    // make the kernel drop every IPv4 route through it. Removing an old primary address takes
    // the new secondaries of its subnet with it, so the missing ones are added once more.
    auto done = add_missing_addresses(wanted);
    if (done) done = netlink_.delete_addresses_except(device_.index, wanted);
    if (done) done = add_missing_addresses(wanted);
    return done;
  }

  Result<void, std::string> apply_routes(const std::vector<IpPrefix>& wanted) {
    for (const auto& route : wanted) {
      auto added = netlink_.replace_route(ids_.table, route, device_.index);
      if (!added) return added;
    }
    return netlink_.delete_routes_except(ids_.table, wanted);
  }

  Result<void, std::string> apply_rules(const std::vector<RoutingRule>& wanted) {
    for (const std::uint32_t priority :
         {network::excluded_priority(ids_), network::catch_all_priority(ids_)}) {
      std::vector<RoutingRule> at_priority;
      std::ranges::copy_if(wanted, std::back_inserter(at_priority),
                           [&](const RoutingRule& rule) { return rule.priority == priority; });
      auto present = netlink_.rules(priority);
      if (!present) return qv::unexpected(std::move(present.error()));
      for (const auto& rule : at_priority) {
        if (std::ranges::find(*present, rule) != present->end()) continue;
        auto added = netlink_.add_rule(rule);
        if (!added) return added;
      }
      auto removed = netlink_.delete_rules_except(priority, at_priority);
      if (!removed) return removed;
    }
    return {};
  }

  network::TunDevice device_;
  network::RouteNetlink netlink_;
  network::RoutingIds ids_;
  unsigned default_mtu_;
  bool ipv6_;
  network::ResolverFile resolver_;
};

}  // namespace

Result<std::unique_ptr<TunnelNetwork>, std::string> TunnelNetwork::create(
    TunnelNetworkOptions options) {
  // A TUN of this name in use means another session owns the rules and routes below.
  auto device = network::open_tun(options.interface_name);
  if (!device) return qv::unexpected(std::move(device.error()));
  auto fail = [&](std::string error) -> Result<std::unique_ptr<TunnelNetwork>, std::string> {
    ::close(device->fd);
    return qv::unexpected(std::move(error));
  };
  auto netlink = network::RouteNetlink::connect();
  if (!netlink) return fail(std::move(netlink.error()));
  auto link = netlink->link(device->index);
  if (!link) return fail(std::move(link.error()));
  const network::RoutingIds ids{.table = options.table,
                                .rule_priority = options.rule_priority,
                                .socket_mark = options.socket_mark};
  // What a run that ended without clearing left behind.
  for (const std::uint32_t priority :
       {network::excluded_priority(ids), network::catch_all_priority(ids)}) {
    auto removed = netlink->delete_rules_except(priority, {});
    if (!removed) return fail(std::move(removed.error()));
  }
  auto removed = netlink->delete_routes_except(ids.table, {});
  if (!removed) return fail(std::move(removed.error()));
  return std::make_unique<LinuxTunnelNetwork>(std::move(*device), std::move(*netlink), ids,
                                              link->mtu, std::move(options.resolv_conf));
}

}  // namespace qv::netext
