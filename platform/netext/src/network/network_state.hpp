#pragma once

// The pieces of the tunnel network that outlive a session: the fail-closed block (our
// catch-all rules with refusing routes behind them), the mark filter with its sysctl, and
// the decisions of the start-up restore. Shared by the tunnel network, the restore and the
// held block.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/netext/tunnel_network.hpp"
#include "route_netlink.hpp"
#include "state_record.hpp"
#include "tunnel_plan.hpp"

namespace qv::netext::network {

// The refusing routes' metric: worse than any route through the TUN (metric 0), so they
// decide only once the TUN's routes are gone.
inline constexpr std::uint32_t kRefusingMetric = 0xfffffff0u;

// Whether the kernel speaks IPv6 at all (booted with ipv6.disable=1 it does not).
bool ipv6_available();

RoutingIds routing_ids(const TunnelNetworkOptions& options);
// Every priority our rules take, as the record lists them.
std::vector<std::uint32_t> rule_priorities(const RoutingIds& ids);

// What the start-up restore does with a record.
struct RestoreDecision {
  bool restore_resolver = false;  // resolv.conf still holds our text
  bool keep_block = false;        // the block stays until the next settings or a disarm
  friend bool operator==(const RestoreDecision&, const RestoreDecision&) = default;
};
RestoreDecision decide_restore(const NetworkStateRecord& record,
                               const std::optional<std::string>& resolver_now);
// What stays recorded after the restore has done what it decided.
NetworkStateRecord remaining_after_restore(NetworkStateRecord record,
                                           const RestoreDecision& decision);

// Puts our catch-all rules and the refusing routes in place (both kept when present).
Result<void, std::string> hold_block(RouteNetlink& netlink, const RoutingIds& ids, bool ipv6);
// Puts the held block's local-network rules in place, or removes them. Removing starts with
// the local rule and adding ends with it, so DNS never takes it meanwhile.
Result<void, std::string> set_local_exception(RouteNetlink& netlink, const RoutingIds& ids,
                                              bool ipv6, bool local_outside);

// Taken by whatever changes our rules, routes or the record, so that a session's settings and
// the held block, changed from two threads, never interleave.
std::mutex& network_mutex();

// Removes our rules and the routes of our table; with `keep_block`, the catch-all rules, the
// local-network rules and the refusing routes stay.
Result<void, std::string> clear_routing(RouteNetlink& netlink, const RoutingIds& ids,
                                        bool keep_block);

// Records the mark filter and the sysctl's value before it is first changed.
void note_mark_filter(NetworkStateRecord& record);
// Installs the mark filter and sets src_valid_mark. Failures are logged: without them only
// strict reverse-path filtering breaks, as it did before.
void enable_mark_filter(std::uint32_t mark);
// Removes the mark filter and puts back the recorded sysctls, and forgets both in the record.
void disable_mark_filter(NetworkStateRecord& record);

}  // namespace qv::netext::network
