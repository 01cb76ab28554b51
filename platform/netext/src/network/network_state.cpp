/*
 * Holds and clears the rules, refusing routes and mark filter that can stay in place without a
 * session, and decides from the saved record what a restore keeps. The routing functions work
 * through the caller's netlink connection and stop at the first failure, while the mark filter
 * functions log theirs and go on. None of them takes network_mutex() or saves the record; the
 * caller holds the lock and does the saving. For the mark filter the order is note, save, enable,
 * and later disable.
 */
#include "network_state.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "mark_filter.hpp"
#include "qv/base/log.hpp"

namespace qv::netext::network {
namespace {

constexpr std::string_view kNetworkStateLog = "qv_netext";

void warn_on_failure(std::string_view doing, const Result<void, std::string>& result) {
  if (!result) base::log::warn(kNetworkStateLog, "{}: {}", doing, result.error());
}

}  // namespace

bool ipv6_available() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Only EAFNOSUPPORT means there is no IPv6. Another failure, such as having no free descriptor,
  // still counts as available, so the IPv6 half of the block is not skipped by mistake.
  if (fd < 0) return errno != EAFNOSUPPORT;
  ::close(fd);
  return true;
}

RoutingIds routing_ids(const TunnelNetworkOptions& options) {
  return RoutingIds{.table = options.table,
                    .rule_priority = options.rule_priority,
                    .socket_mark = options.socket_mark};
}

std::vector<std::uint32_t> rule_priorities(const RoutingIds& ids) {
  return {block_mark_priority(ids), block_dns_priority(ids), block_local_priority(ids),
          excluded_priority(ids), catch_all_priority(ids)};
}

RestoreDecision decide_restore(const NetworkStateRecord& record,
                               const std::optional<std::string>& resolver_now) {
  // An empty resolver_now differs from any recorded text, so an unreadable file is not
  // overwritten.
  return RestoreDecision{
      .restore_resolver = record.resolver && resolver_now == record.resolver->ours,
      .keep_block = record.keeps_block(),
  };
}

NetworkStateRecord remaining_after_restore(NetworkStateRecord record,
                                           const RestoreDecision& decision) {
  // resolv.conf is settled either way: restored, or changed by someone else and left so.
  record.resolver.reset();
  // While the block stays, the recorded sysctl values must stay too, since they are what a later
  // disarm writes back. The interface name, table and priorities are left in the record in both
  // cases.
  if (!decision.keep_block) {
    record.mark_table.reset();
    record.sysctls.clear();
    record.fail_closed = false;
    record.block_armed = false;
    record.block_local_outside = false;
  }
  return record;
}

std::mutex& network_mutex() {
  // Created on first use, which the language makes thread-safe. It is not recursive, so code
  // called with it held must not lock it again.
  static std::mutex mutex;
  return mutex;
}

namespace {

// Equal as far as the system reports a rule back: the mark's inversion and the suppressed
// default routes are not read.
bool same_rule(const RoutingRule& present, const RoutingRule& wanted) {
  // Folds both kinds of mark into one value: a wanted rule for packets without mark 0x10 matches a
  // present one reported as having mark 0x10.
  const auto mark = [](const RoutingRule& rule) {
    return rule.unless_mark ? rule.unless_mark : rule.with_mark;
  };
  return present.family == wanted.family && present.priority == wanted.priority &&
         present.table == wanted.table && present.destination == wanted.destination &&
         mark(present) == mark(wanted) && present.ip_protocol == wanted.ip_protocol &&
         present.destination_port == wanted.destination_port;
}

}  // namespace

Result<void, std::string> set_local_exception(RouteNetlink& netlink, const RoutingIds& ids,
                                              bool ipv6, bool local_outside) {
  const std::uint32_t priorities[] = {block_local_priority(ids), block_dns_priority(ids),
                                      block_mark_priority(ids)};
  if (!local_outside) {
    for (const std::uint32_t priority : priorities) {
      // The empty list of exceptions means that no rule at this priority is spared.
      auto removed = netlink.delete_rules_except(priority, {});
      if (!removed) return removed;
    }
    return {};
  }
  // The rules are added in the order of this list, so the list itself has to put the local rule
  // last.
  for (const auto& rule : local_exception_rules(ids)) {
    if (rule.family == AF_INET6 && !ipv6) continue;
    auto present = netlink.rules(rule.priority);
    if (!present) return qv::unexpected(std::move(present.error()));
    // Skipping a rule already present lets a repeated call fill in only what an interrupted one
    // left out.
    if (std::ranges::any_of(*present, [&](const auto& p) { return same_rule(p, rule); })) continue;
    auto added = netlink.add_rule(rule);
    if (!added) return added;
  }
  return {};
}

Result<void, std::string> hold_block(RouteNetlink& netlink, const RoutingIds& ids, bool ipv6) {
  auto present = netlink.rules(catch_all_priority(ids));
  if (!present) return qv::unexpected(std::move(present.error()));
  for (const auto& rule : catch_all_rules(ids)) {
    if (rule.family == AF_INET6 && !ipv6) continue;
    if (std::ranges::find(*present, rule) != present->end()) continue;
    auto added = netlink.add_rule(rule);
    if (!added) return added;
  }
  for (const int family : {AF_INET, AF_INET6}) {
    if (family == AF_INET6 && !ipv6) continue;
    // An unreachable route ends the lookup with an error. Without it, a lookup that finds nothing
    // in our table would go on to later rules and could leave outside the tunnel.
    auto added = netlink.replace_refusing_route(ids.table, family, kRefusingMetric);
    if (!added) return added;
  }
  return {};
}

Result<void, std::string> clear_routing(RouteNetlink& netlink, const RoutingIds& ids,
                                        bool keep_block) {
  // The rules at the excluded priority go even when the block stays. Each later step runs only if
  // those before it succeeded, and the first error is returned.
  auto done = netlink.delete_rules_except(excluded_priority(ids), {});
  // The IPv6 argument has no effect when removing, as the function returns before reading it.
  if (done && !keep_block) done = set_local_exception(netlink, ids, true, false);
  if (done && !keep_block) done = netlink.delete_rules_except(catch_all_priority(ids), {});
  if (done) done = netlink.delete_routes_except(ids.table, {}, keep_block);
  return done;
}

void note_mark_filter(NetworkStateRecord& record) {
  record.mark_table = std::string(kMarkTable);
  const std::string path(kSrcValidMark);
  // The first value noted is kept. If the setting was 0 and arming made it 1, a second arming
  // would otherwise record 1 and the 0 would be lost.
  if (record.sysctls.contains(path)) return;
  auto value = read_sysctl(path);
  if (value) {
    record.sysctls.emplace(path, std::move(*value));
  } else {
    base::log::warn(kNetworkStateLog, "{}", value.error());
  }
}

void enable_mark_filter(std::uint32_t mark) {
  warn_on_failure("the mark filter", install_mark_filter(mark));
  // Tried even when the table could not be installed; neither failure reaches the caller.
  warn_on_failure("the mark filter", write_sysctl(kSrcValidMark, "1"));
}

void disable_mark_filter(NetworkStateRecord& record) {
  if (record.mark_table) warn_on_failure("the mark filter", remove_mark_filter());
  for (const auto& [path, value] : record.sysctls) {
    // Only the setting we change, and only a number, whatever the file says.
    const bool ours = path == kSrcValidMark && !value.empty() && value.size() < 4 &&
                      std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; });
    // Values such as "0" or "255" pass, while "", "1000" and "-1" are skipped, as is any other
    // path.
    if (!ours) {
      base::log::warn(kNetworkStateLog, "not restoring the recorded setting {}", path);
      continue;
    }
    warn_on_failure("restoring a sysctl", write_sysctl(path, value));
  }
  // Reset only after the loop, which reads its paths and values from this record.
  record.mark_table.reset();
  record.sysctls.clear();
}

}  // namespace qv::netext::network
