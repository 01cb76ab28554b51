#include "route_netlink.hpp"

#include <fmt/core.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <netlink/route/rule.h>
#include <netlink/socket.h>

#include <algorithm>
#include <cstring>

namespace qv::netext::network {
namespace {

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
using CachePtr = std::unique_ptr<nl_cache, Freer<nl_cache, nl_cache_free>>;
using AddrPtr = std::unique_ptr<nl_addr, Freer<nl_addr, nl_addr_put>>;
using LinkPtr = std::unique_ptr<rtnl_link, Freer<rtnl_link, rtnl_link_put>>;
using AddressPtr = std::unique_ptr<rtnl_addr, Freer<rtnl_addr, rtnl_addr_put>>;
using RoutePtr = std::unique_ptr<rtnl_route, Freer<rtnl_route, rtnl_route_put>>;
using RulePtr = std::unique_ptr<rtnl_rule, Freer<rtnl_rule, rtnl_rule_put>>;

std::string failed(std::string_view doing, int error) {
  return fmt::format("{}: {}", doing, nl_geterror(error));
}

// A dump the kernel interrupted (the tables changed meanwhile) is asked for again.
template <class Alloc>
NetlinkResult<CachePtr> dump(std::string_view what, Alloc alloc) {
  int error = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    nl_cache* cache = nullptr;
    error = alloc(&cache);
    if (error >= 0) return CachePtr(cache);
    if (error != -NLE_DUMP_INTR) break;
  }
  return qv::unexpected(failed(fmt::format("reading the {}", what), error));
}

// The object's address as a prefix; a missing or empty address (a default route) is the
// family's zero address.
IpPrefix prefix_of(int family, const nl_addr* address) {
  IpPrefix prefix;
  prefix.family = family;
  if (address == nullptr) return prefix;
  const auto size = std::min<std::size_t>(nl_addr_get_len(address), prefix.size());
  std::memcpy(prefix.bytes.data(), nl_addr_get_binary_addr(address), size);
  prefix.length = static_cast<int>(nl_addr_get_prefixlen(address));
  return prefix;
}

AddrPtr netlink_address(const IpPrefix& prefix) {
  AddrPtr address(nl_addr_build(prefix.family, prefix.bytes.data(), prefix.size()));
  if (address) nl_addr_set_prefixlen(address.get(), prefix.length);
  return address;
}

LinkEntry link_entry(rtnl_link* link) {
  const char* name = rtnl_link_get_name(link);
  return LinkEntry{.index = rtnl_link_get_ifindex(link),
                   .name = name ? name : "",
                   .flags = rtnl_link_get_flags(link),
                   .arp_type = rtnl_link_get_arptype(link),
                   .mtu = rtnl_link_get_mtu(link)};
}

RouteEntry route_entry(rtnl_route* route) {
  RouteEntry entry;
  entry.table = rtnl_route_get_table(route);
  entry.type = rtnl_route_get_type(route);
  entry.destination = prefix_of(rtnl_route_get_family(route), rtnl_route_get_dst(route));
  for (int i = 0; i < rtnl_route_get_nnexthops(route); ++i) {
    if (rtnl_nexthop* hop = rtnl_route_nexthop_n(route, i)) {
      entry.interfaces.push_back(rtnl_route_nh_get_ifindex(hop));
    }
  }
  return entry;
}

RoutingRule rule_entry(rtnl_rule* rule) {
  RoutingRule entry;
  entry.family = rtnl_rule_get_family(rule);
  entry.priority = rtnl_rule_get_prio(rule);
  entry.table = rtnl_rule_get_table(rule);
  if (nl_addr* destination = rtnl_rule_get_dst(rule)) {
    entry.destination = prefix_of(entry.family, destination);
  }
  // libnl reports an unset mark as all ones.
  const std::uint32_t mark = rtnl_rule_get_mark(rule);
  if (mark != 0 && mark != 0xffffffffu) entry.unless_mark = mark;
  return entry;
}

template <class Object, class Visit>
void for_each(nl_cache* cache, Visit visit) {
  for (nl_object* object = nl_cache_get_first(cache); object != nullptr;
       object = nl_cache_get_next(object)) {
    visit(reinterpret_cast<Object*>(object));
  }
}

}  // namespace

void RouteNetlink::SocketFree::operator()(nl_sock* socket) const {
  nl_socket_free(socket);
}

NetlinkResult<RouteNetlink> RouteNetlink::connect() {
  std::unique_ptr<nl_sock, SocketFree> socket(nl_socket_alloc());
  if (!socket) return qv::unexpected(std::string("opening rtnetlink: out of memory"));
  const int error = nl_connect(socket.get(), NETLINK_ROUTE);
  if (error < 0) return qv::unexpected(failed("opening rtnetlink", error));
  return RouteNetlink(std::move(socket));
}

NetlinkResult<std::vector<LinkEntry>> RouteNetlink::links() {
  auto cache = dump("interfaces", [&](nl_cache** out) {
    return rtnl_link_alloc_cache(socket_.get(), AF_UNSPEC, out);
  });
  if (!cache) return qv::unexpected(std::move(cache.error()));
  std::vector<LinkEntry> entries;
  for_each<rtnl_link>(cache->get(), [&](rtnl_link* link) { entries.push_back(link_entry(link)); });
  return entries;
}

NetlinkResult<LinkEntry> RouteNetlink::link(int index) {
  rtnl_link* raw = nullptr;
  const int error = rtnl_link_get_kernel(socket_.get(), index, nullptr, &raw);
  LinkPtr link(raw);
  if (error < 0) return qv::unexpected(failed(fmt::format("reading interface {}", index), error));
  return link_entry(link.get());
}

NetlinkResult<void> RouteNetlink::bring_up(int index, std::optional<unsigned> mtu) {
  rtnl_link* raw = nullptr;
  int error = rtnl_link_get_kernel(socket_.get(), index, nullptr, &raw);
  LinkPtr link(raw);
  if (error < 0) return qv::unexpected(failed(fmt::format("reading interface {}", index), error));
  LinkPtr change(rtnl_link_alloc());
  if (!change) return qv::unexpected(std::string("bringing the interface up: out of memory"));
  rtnl_link_set_flags(change.get(), IFF_UP);
  if (mtu) rtnl_link_set_mtu(change.get(), *mtu);
  error = rtnl_link_change(socket_.get(), link.get(), change.get(), 0);
  if (error < 0) {
    const auto doing = mtu ? fmt::format("bringing the interface up with MTU {}", *mtu)
                           : std::string("bringing the interface up");
    return qv::unexpected(failed(doing, error));
  }
  return {};
}

NetlinkResult<std::vector<IpPrefix>> RouteNetlink::addresses(int index) {
  auto cache =
      dump("addresses", [&](nl_cache** out) { return rtnl_addr_alloc_cache(socket_.get(), out); });
  if (!cache) return qv::unexpected(std::move(cache.error()));
  std::vector<IpPrefix> entries;
  for_each<rtnl_addr>(cache->get(), [&](rtnl_addr* address) {
    if (rtnl_addr_get_ifindex(address) != index) return;
    IpPrefix prefix = prefix_of(rtnl_addr_get_family(address), rtnl_addr_get_local(address));
    prefix.length = rtnl_addr_get_prefixlen(address);
    entries.push_back(prefix);
  });
  return entries;
}

NetlinkResult<void> RouteNetlink::add_address(int index, const IpPrefix& prefix) {
  AddressPtr address(rtnl_addr_alloc());
  AddrPtr local = netlink_address(prefix);
  if (!address || !local) return qv::unexpected(std::string("adding an address: out of memory"));
  rtnl_addr_set_ifindex(address.get(), index);
  rtnl_addr_set_family(address.get(), prefix.family);
  int error = rtnl_addr_set_local(address.get(), local.get());
  rtnl_addr_set_prefixlen(address.get(), prefix.length);
  // A TUN has no neighbours to ask; the address is usable at once.
  if (prefix.family == AF_INET6) rtnl_addr_set_flags(address.get(), IFA_F_NODAD);
  if (error >= 0) error = rtnl_addr_add(socket_.get(), address.get(), NLM_F_REPLACE);
  if (error < 0) {
    return qv::unexpected(failed(fmt::format("adding the address {}", prefix.text()), error));
  }
  return {};
}

NetlinkResult<void> RouteNetlink::delete_addresses_except(int index,
                                                          const std::vector<IpPrefix>& keep) {
  auto cache =
      dump("addresses", [&](nl_cache** out) { return rtnl_addr_alloc_cache(socket_.get(), out); });
  if (!cache) return qv::unexpected(std::move(cache.error()));
  NetlinkResult<void> result;
  for_each<rtnl_addr>(cache->get(), [&](rtnl_addr* address) {
    if (!result || rtnl_addr_get_ifindex(address) != index) return;
    IpPrefix prefix = prefix_of(rtnl_addr_get_family(address), rtnl_addr_get_local(address));
    prefix.length = rtnl_addr_get_prefixlen(address);
    if (is_ipv6_link_local(prefix) || std::ranges::find(keep, prefix) != keep.end()) return;
    const int error = rtnl_addr_delete(socket_.get(), address, 0);
    // Gone already (with a primary address its secondaries go too): nothing to do.
    if (error < 0 && error != -NLE_OBJ_NOTFOUND && error != -NLE_NODEV) {
      result = qv::unexpected(failed(fmt::format("removing the address {}", prefix.text()), error));
    }
  });
  return result;
}

NetlinkResult<std::vector<RouteEntry>> RouteNetlink::routes() {
  auto cache = dump("routes", [&](nl_cache** out) {
    return rtnl_route_alloc_cache(socket_.get(), AF_UNSPEC, 0, out);
  });
  if (!cache) return qv::unexpected(std::move(cache.error()));
  std::vector<RouteEntry> entries;
  for_each<rtnl_route>(cache->get(),
                       [&](rtnl_route* route) { entries.push_back(route_entry(route)); });
  return entries;
}

NetlinkResult<void> RouteNetlink::replace_route(std::uint32_t table, const IpPrefix& destination,
                                                int index, std::uint8_t type) {
  RoutePtr route(rtnl_route_alloc());
  AddrPtr address = netlink_address(destination);
  rtnl_nexthop* hop = rtnl_route_nh_alloc();
  if (!route || !address || !hop) {
    if (hop) rtnl_route_nh_free(hop);
    return qv::unexpected(std::string("adding a route: out of memory"));
  }
  rtnl_route_nh_set_ifindex(hop, index);
  rtnl_route_add_nexthop(route.get(), hop);  // the route owns the hop from here
  rtnl_route_set_family(route.get(), static_cast<std::uint8_t>(destination.family));
  rtnl_route_set_table(route.get(), table);
  rtnl_route_set_type(route.get(), type);
  rtnl_route_set_protocol(route.get(), RTPROT_STATIC);
  if (type == RTN_LOCAL) {
    rtnl_route_set_scope(route.get(), RT_SCOPE_HOST);
  } else {
    rtnl_route_set_scope(route.get(),
                         destination.family == AF_INET ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE);
  }
  int error = rtnl_route_set_dst(route.get(), address.get());
  if (error >= 0) error = rtnl_route_add(socket_.get(), route.get(), NLM_F_REPLACE);
  if (error < 0) {
    return qv::unexpected(
        failed(fmt::format("adding the route {} to table {}", destination.text(), table), error));
  }
  return {};
}

NetlinkResult<void> RouteNetlink::replace_refusing_route(std::uint32_t table, int family,
                                                         std::uint32_t metric) {
  IpPrefix any;
  any.family = family;
  RoutePtr route(rtnl_route_alloc());
  AddrPtr address = netlink_address(any);
  if (!route || !address) return qv::unexpected(std::string("adding a route: out of memory"));
  rtnl_route_set_family(route.get(), static_cast<std::uint8_t>(family));
  rtnl_route_set_table(route.get(), table);
  rtnl_route_set_type(route.get(), RTN_UNREACHABLE);
  rtnl_route_set_protocol(route.get(), RTPROT_STATIC);
  rtnl_route_set_scope(route.get(), RT_SCOPE_UNIVERSE);
  rtnl_route_set_priority(route.get(), metric);
  int error = rtnl_route_set_dst(route.get(), address.get());
  if (error >= 0) error = rtnl_route_add(socket_.get(), route.get(), NLM_F_REPLACE);
  if (error < 0) {
    return qv::unexpected(
        failed(fmt::format("adding the refusing route {} to table {}", any.text(), table), error));
  }
  return {};
}

NetlinkResult<void> RouteNetlink::delete_routes_except(std::uint32_t table,
                                                       const std::vector<IpPrefix>& keep,
                                                       bool keep_refusing) {
  auto cache = dump("routes", [&](nl_cache** out) {
    return rtnl_route_alloc_cache(socket_.get(), AF_UNSPEC, 0, out);
  });
  if (!cache) return qv::unexpected(std::move(cache.error()));
  NetlinkResult<void> result;
  for_each<rtnl_route>(cache->get(), [&](rtnl_route* route) {
    if (!result || rtnl_route_get_table(route) != table) return;
    const RouteEntry entry = route_entry(route);
    const IpPrefix& destination = entry.destination;
    if (entry.type == RTN_UNREACHABLE) {
      if (keep_refusing) return;
    } else if (std::ranges::find(keep, destination) != keep.end()) {
      return;
    }
    const int error = rtnl_route_delete(socket_.get(), route, 0);
    if (error < 0 && error != -NLE_OBJ_NOTFOUND) {
      result = qv::unexpected(failed(
          fmt::format("removing the route {} from table {}", destination.text(), table), error));
    }
  });
  return result;
}

NetlinkResult<std::vector<RoutingRule>> RouteNetlink::rules(std::uint32_t priority) {
  auto cache = dump("rules", [&](nl_cache** out) {
    return rtnl_rule_alloc_cache(socket_.get(), AF_UNSPEC, out);
  });
  if (!cache) return qv::unexpected(std::move(cache.error()));
  std::vector<RoutingRule> entries;
  for_each<rtnl_rule>(cache->get(), [&](rtnl_rule* rule) {
    if (rtnl_rule_get_prio(rule) == priority) entries.push_back(rule_entry(rule));
  });
  return entries;
}

NetlinkResult<void> RouteNetlink::add_rule(const RoutingRule& entry) {
  const auto doing =
      fmt::format("adding the rule at priority {} for table {}", entry.priority, entry.table);
  RulePtr rule(rtnl_rule_alloc());
  if (!rule) return qv::unexpected(fmt::format("{}: out of memory", doing));
  rtnl_rule_set_family(rule.get(), entry.family);
  rtnl_rule_set_prio(rule.get(), entry.priority);
  rtnl_rule_set_table(rule.get(), entry.table);
  rtnl_rule_set_action(rule.get(), FR_ACT_TO_TBL);
  int error = 0;
  if (entry.destination) {
    AddrPtr destination = netlink_address(*entry.destination);
    if (!destination) return qv::unexpected(fmt::format("{}: out of memory", doing));
    error = rtnl_rule_set_dst(rule.get(), destination.get());
  }
  if (entry.unless_mark || entry.with_mark) {
    rtnl_rule_set_mark(rule.get(), entry.unless_mark ? *entry.unless_mark : *entry.with_mark);
    rtnl_rule_set_mask(rule.get(), 0xffffffffu);
  }
  nl_msg* message = nullptr;
  if (error >= 0) error = rtnl_rule_build_add_request(rule.get(), 0, &message);
  if (error < 0) return qv::unexpected(failed(doing, error));
  // libnl has no setter for the inversion: set it in the request's header.
  if (entry.unless_mark) {
    auto* header = static_cast<fib_rule_hdr*>(nlmsg_data(nlmsg_hdr(message)));
    header->flags |= FIB_RULE_INVERT;
  }
  error = nl_send_sync(socket_.get(), message);  // frees the message
  if (error < 0) return qv::unexpected(failed(doing, error));
  return {};
}

NetlinkResult<void> RouteNetlink::delete_rules_except(std::uint32_t priority,
                                                      const std::vector<RoutingRule>& keep) {
  auto cache = dump("rules", [&](nl_cache** out) {
    return rtnl_rule_alloc_cache(socket_.get(), AF_UNSPEC, out);
  });
  if (!cache) return qv::unexpected(std::move(cache.error()));
  NetlinkResult<void> result;
  for_each<rtnl_rule>(cache->get(), [&](rtnl_rule* rule) {
    if (!result || rtnl_rule_get_prio(rule) != priority) return;
    if (std::ranges::find(keep, rule_entry(rule)) != keep.end()) return;
    const int error = rtnl_rule_delete(socket_.get(), rule, 0);
    if (error < 0 && error != -NLE_OBJ_NOTFOUND) {
      result =
          qv::unexpected(failed(fmt::format("removing a rule at priority {}", priority), error));
    }
  });
  return result;
}

}  // namespace qv::netext::network
