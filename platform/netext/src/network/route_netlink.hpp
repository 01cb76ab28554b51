#pragma once

#include <linux/rtnetlink.h>

// The rtnetlink operations the tunnel network and the path monitor need, over libnl-route-3.
// A RouteNetlink works in the network namespace of the thread that connected it, whichever
// thread calls it later. One caller at a time. Errors are the operation and the system's text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ip_prefix.hpp"
#include "qv/base/result.hpp"
#include "tunnel_plan.hpp"

struct nl_sock;

namespace qv::netext::network {

template <class T>
using NetlinkResult = Result<T, std::string>;

struct LinkEntry {
  int index = 0;
  std::string name;
  unsigned flags = 0;  // IFF_*, with IFF_RUNNING and IFF_LOWER_UP as the kernel reports them
  unsigned arp_type = 0;
  unsigned mtu = 0;
};

struct RouteEntry {
  std::uint32_t table = 0;
  std::uint8_t type = 0;  // RTN_*
  IpPrefix destination = any_prefix(AF_INET);
  std::vector<int> interfaces;     // of its next hops
  std::vector<IpPrefix> gateways;  // of its next hops that name one (full length)
};

class RouteNetlink {
 public:
  static NetlinkResult<RouteNetlink> connect();

  NetlinkResult<std::vector<LinkEntry>> links();
  NetlinkResult<LinkEntry> link(int index);
  // Sets IFF_UP and, when given, the MTU.
  NetlinkResult<void> bring_up(int index, std::optional<unsigned> mtu);

  // Every address of the interface, link-local ones included.
  NetlinkResult<std::vector<IpPrefix>> addresses(int index);
  NetlinkResult<void> add_address(int index, const IpPrefix& address);
  // Deletes the interface's addresses that are not kept, except IPv6 link-local ones.
  NetlinkResult<void> delete_addresses_except(int index, const std::vector<IpPrefix>& keep);

  // The routes of every table, both families.
  NetlinkResult<std::vector<RouteEntry>> routes();
  // The index of the output interface the kernel picks for traffic to the address (as
  // `ip route get` does: policy rules and every table); none when it finds no route there.
  NetlinkResult<std::optional<int>> output_interface(const IpPrefix& address);
  // Adds or replaces the routes in the table, those not thrown through the interface, in one
  // batch of requests: the kernel takes them in order, and the first it refuses is the error
  // (the ones before it are in place).
  NetlinkResult<void> replace_routes(std::uint32_t table, const std::vector<TableRoute>& routes,
                                     int index);
  // Adds or replaces the route to `destination` through the interface in the table; of type
  // RTN_LOCAL, it delivers what it takes to this machine.
  NetlinkResult<void> replace_route(std::uint32_t table, const IpPrefix& destination, int index,
                                    std::uint8_t type = RTN_UNICAST);
  // Adds (or keeps) the family's default route of type unreachable in the table at the
  // metric: it refuses what reaches it, whatever interface comes or goes.
  NetlinkResult<void> replace_refusing_route(std::uint32_t table, int family, std::uint32_t metric);
  // Deletes the table's routes that are not kept (through an interface or thrown, as kept),
  // and its refusing routes unless `keep_refusing`, in one batch.
  NetlinkResult<void> delete_routes_except(std::uint32_t table, const std::vector<TableRoute>& keep,
                                           bool keep_refusing = false);

  // The rules at the priority, both families. A rule with a mark reads as "not fwmark":
  // libnl does not report the inversion.
  NetlinkResult<std::vector<RoutingRule>> rules(std::uint32_t priority);
  NetlinkResult<void> add_rule(const RoutingRule& rule);
  // Deletes the rules at the priority that are not kept.
  NetlinkResult<void> delete_rules_except(std::uint32_t priority,
                                          const std::vector<RoutingRule>& keep);

 private:
  struct SocketFree {
    void operator()(nl_sock* socket) const;
  };
  explicit RouteNetlink(std::unique_ptr<nl_sock, SocketFree> socket) : socket_(std::move(socket)) {}

  std::unique_ptr<nl_sock, SocketFree> socket_;
};

}  // namespace qv::netext::network
