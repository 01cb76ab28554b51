// The TUN device and its addresses, routes, rules and DNS over rtnetlink, recorded in the
// state record before each change.

#include "qv/netext/tunnel_network.hpp"

#include <fmt/core.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "mark_filter.hpp"
#include "network_state.hpp"
#include "qv/base/log.hpp"
#include "resolver_file.hpp"
#include "route_netlink.hpp"
#include "state_record.hpp"
#include "tun_device.hpp"
#include "tunnel_plan.hpp"

namespace qv::netext {
namespace {

using network::IpPrefix;
using network::NetworkStateRecord;
using network::RoutingRule;

constexpr std::string_view kTunnelNetworkLog = "qv_netext";

void warn_on_clear_failure(const Result<void, std::string>& result) {
  if (!result)
    base::log::warn(kTunnelNetworkLog, "clearing the tunnel's network settings: {}",
                    result.error());
}

class LinuxTunnelNetwork final : public TunnelNetwork {
 public:
  LinuxTunnelNetwork(network::TunDevice device, network::RouteNetlink netlink,
                     network::RoutingIds ids, unsigned default_mtu,
                     std::filesystem::path resolv_conf, network::StateRecordFile record_file,
                     NetworkStateRecord record)
      : device_(std::move(device)),
        netlink_(std::move(netlink)),
        ids_(ids),
        default_mtu_(default_mtu),
        ipv6_(network::ipv6_available()),
        resolver_(std::move(resolv_conf)),
        record_file_(std::move(record_file)),
        record_(std::move(record)) {}

  ~LinuxTunnelNetwork() override {
    if (!block_left_) clear();
    ::close(device_.fd);
  }

  Result<void, std::string> apply(const NetworkSettings& settings) override {
    const std::lock_guard lock(network::network_mutex());
    auto plan = network::plan_tunnel(settings, ids_);
    if (!plan) return qv::unexpected(std::move(plan.error()));
    auto gateways = machine_gateways();
    if (!gateways) return qv::unexpected(std::move(gateways.error()));
    auto checked = network::check_gateways(*plan, *gateways);
    if (!checked) return checked;
    if (!ipv6_) drop_ipv6_exclusions(*plan);
    // What the system is about to hold, recorded before it changes.
    auto recorded = update_record([&](NetworkStateRecord& record) -> Result<void, std::string> {
      record.fail_closed = settings.kill_switch;
      network::note_mark_filter(record);
      if (!plan->name_servers.empty() && !resolver_.path().empty()) {
        auto original = resolver_.keep_original();
        if (!original) return qv::unexpected(std::move(original.error()));
        record.resolver =
            network::ResolverRecord{.path = resolver_.path().string(),
                                    .original = std::move(*original),
                                    .ours = network::resolver_text(plan->name_servers)};
      }
      return {};
    });
    if (!recorded) return recorded;
    network::enable_mark_filter(ids_.socket_mark);
    const unsigned mtu = plan->mtu ? static_cast<unsigned>(*plan->mtu) : default_mtu_;
    auto done = netlink_.bring_up(device_.index, mtu);
    if (done) done = apply_addresses(plan->addresses);
    // New routes and rules go in before the old ones leave, so that traffic meant for the
    // tunnel never falls through to the main table in between.
    if (done) done = apply_routes(plan->routes);
    if (done) done = apply_rules(plan->rules);
    if (done && plan->name_servers.empty()) done = restore_resolver();
    if (done && !plan->name_servers.empty()) done = resolver_.use(plan->name_servers);
    return done;
  }

  void clear() override {
    const std::lock_guard lock(network::network_mutex());
    clear_settings(false);
  }

  bool leave_block() override {
    const std::lock_guard lock(network::network_mutex());
    block_left_ = record_.fail_closed;
    clear_settings(block_left_);
    return block_left_;
  }

  int tun_fd() const override { return device_.fd; }
  const std::string& interface_name() const override { return device_.name; }

 private:
  // Removes the session's settings; the session's own block ends here unless
  // `keep_fail_closed`, and a held one stays. The caller holds the network mutex.
  void clear_settings(bool keep_fail_closed) {
    if (!keep_fail_closed) {
      warn_on_clear_failure(
          update_record([](NetworkStateRecord& record) -> Result<void, std::string> {
            record.fail_closed = false;
            return {};
          }));
    }
    const bool keep_block = record_.keeps_block();
    // The resolver file goes back before the routes leave, so that no look-up sent after the
    // tunnel is gone still names the tunnel's DNS server and leaves in the clear.
    warn_on_clear_failure(restore_resolver());
    warn_on_clear_failure(network::clear_routing(netlink_, ids_, keep_block));
    warn_on_clear_failure(netlink_.delete_addresses_except(device_.index, {}));
    if (!keep_block) {
      warn_on_clear_failure(
          update_record([](NetworkStateRecord& record) -> Result<void, std::string> {
            network::disable_mark_filter(record);
            return {};
          }));
    }
  }

  // Changes the record as it stands in the file (a held block may have been armed since) and
  // saves it; the change is not saved when it fails.
  template <class Change>
  Result<void, std::string> update_record(Change change) {
    NetworkStateRecord record = record_;
    if (!record_file_.path().empty()) record = record_file_.load().value_or(record_);
    record.interface_name = device_.name;
    record.table = ids_.table;
    record.rule_priorities = network::rule_priorities(ids_);
    auto changed = change(record);
    if (!changed) return changed;
    auto saved = record_file_.save(record);
    if (!saved) return qv::unexpected("recording the network state: " + saved.error());
    record_ = std::move(record);
    return {};
  }

  Result<void, std::string> restore_resolver() {
    auto restored = resolver_.restore();
    if (!restored) return restored;
    return update_record([](NetworkStateRecord& record) -> Result<void, std::string> {
      record.resolver.reset();
      return {};
    });
  }

  static void drop_ipv6_exclusions(network::TunnelPlan& plan) {
    std::erase_if(plan.rules, [](const RoutingRule& rule) { return rule.family == AF_INET6; });
    std::erase_if(plan.routes, [](const network::TableRoute& route) {
      return route.thrown && route.destination.address().is_v6();
    });
  }

  // The gateways of the main table's default routes that do not go through our TUN.
  Result<std::vector<IpPrefix>, std::string> machine_gateways() {
    auto routes = netlink_.routes();
    if (!routes) return qv::unexpected(std::move(routes.error()));
    std::vector<IpPrefix> gateways;
    for (const auto& route : *routes) {
      if (route.table != RT_TABLE_MAIN || route.destination.length() != 0) continue;
      if (std::ranges::find(route.interfaces, device_.index) != route.interfaces.end()) continue;
      gateways.insert(gateways.end(), route.gateways.begin(), route.gateways.end());
    }
    return gateways;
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
    // make the kernel drop every IPv4 route through it, our table's included, and send what was
    // meant for the tunnel by the main table until they are back. A new address in the subnet
    // of an old one is its secondary, promoted when the old one goes (see create); should the
    // kernel have deleted it with the old one all the same, it is added once more.
    auto done = add_missing_addresses(wanted);
    if (done) done = netlink_.delete_addresses_except(device_.index, wanted);
    if (done) done = add_missing_addresses(wanted);
    return done;
  }

  Result<void, std::string> apply_routes(const std::vector<network::TableRoute>& wanted) {
    auto added = netlink_.replace_routes(ids_.table, wanted, device_.index);
    if (!added) return added;
    const bool keep_block = record_.keeps_block();
    if (keep_block) {
      auto held = network::hold_block(netlink_, ids_, ipv6_);
      if (!held) return held;
    }
    return netlink_.delete_routes_except(ids_.table, wanted, keep_block);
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
  network::StateRecordFile record_file_;
  NetworkStateRecord record_;
  bool block_left_ = false;
};

}  // namespace

Result<std::unique_ptr<TunnelNetwork>, std::string> TunnelNetwork::create(
    TunnelNetworkOptions options) {
  // A TUN of this name in use means another session owns the rules and routes below.
  auto device = network::open_tun(options.interface_name, options.busy_wait);
  if (!device) return qv::unexpected(std::move(device.error()));
  auto fail = [&](std::string error) -> Result<std::unique_ptr<TunnelNetwork>, std::string> {
    ::close(device->fd);
    return qv::unexpected(std::move(error));
  };
  // Deleting a subnet's primary address deletes its secondaries too unless they are promoted,
  // which apply_addresses relies on when a new address replaces one of the same subnet.
  auto promoting = network::write_sysctl(
      fmt::format("/proc/sys/net/ipv4/conf/{}/promote_secondaries", device->name), "1");
  if (!promoting) return fail(std::move(promoting.error()));
  auto netlink = network::RouteNetlink::connect();
  if (!netlink) return fail(std::move(netlink.error()));
  auto link = netlink->link(device->index);
  if (!link) return fail(std::move(link.error()));
  const auto ids = network::routing_ids(options);
  const std::lock_guard lock(network::network_mutex());
  network::StateRecordFile record_file(options.state_file);
  auto record = record_file.load().value_or(NetworkStateRecord{});
  // What a run that ended without clearing left behind; a block it held stays until the
  // first settings of this session say whether it goes on.
  auto cleared = network::clear_routing(*netlink, ids, record.keeps_block());
  if (!cleared) return fail(std::move(cleared.error()));
  return std::make_unique<LinuxTunnelNetwork>(std::move(*device), std::move(*netlink), ids,
                                              link->mtu, std::move(options.resolv_conf),
                                              std::move(record_file), std::move(record));
}

}  // namespace qv::netext
