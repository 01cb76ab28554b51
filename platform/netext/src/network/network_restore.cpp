// The start-up restore from the state record, and the block held between sessions.

#include <fmt/core.h>
#include <linux/rtnetlink.h>

#include "file_text.hpp"
#include "network_state.hpp"
#include "qv/base/log.hpp"
#include "qv/netext/tunnel_network.hpp"
#include "resolver_file.hpp"

namespace qv::netext {
namespace {

using network::NetworkStateRecord;

constexpr std::string_view kRestoreLog = "qv_netext";

// Logs a failure and keeps the first for the caller.
void warn_on_failure(std::string_view doing, const Result<void, std::string>& result,
                     Result<void, std::string>* first = nullptr) {
  if (result) return;
  base::log::warn(kRestoreLog, "{}: {}", doing, result.error());
  // Written only while *first still holds success, so when two steps fail both are logged but the
  // caller gets the earlier one.
  if (first && *first) *first = qv::unexpected(fmt::format("{}: {}", doing, result.error()));
}

void restore_resolver(const network::ResolverRecord& resolver, bool still_ours,
                      Result<void, std::string>& first) {
  // A file that no longer holds our text belongs to whoever changed it; writing the original back
  // would undo their change. This is not counted as a failure.
  if (!still_ours) {
    base::log::info(kRestoreLog, "{} was changed since the tunnel wrote it; left as it is",
                    resolver.path);
    return;
  }
  warn_on_failure("restoring the resolver file",
                  network::restore_resolver(resolver.path, resolver.original), &first);
}

// What the start-up restore and the clear share; a block stays only when `block_may_stay`.
Result<void, std::string> restore(const TunnelNetworkOptions& options, bool block_may_stay) {
  // Held from here to the return, so that loading the record, changing the network and saving the
  // record count as one change for other threads.
  const std::lock_guard lock(network::network_mutex());
  auto netlink = network::RouteNetlink::connect();
  if (!netlink) {
    base::log::error(kRestoreLog, "restoring the network: {}", netlink.error());
    return qv::unexpected("restoring the network: " + netlink.error());
  }
  Result<void, std::string> first;
  const auto ids = network::routing_ids(options);
  const network::StateRecordFile file(options.state_file);
  auto record = file.load();
  if (!record) {
    // Without a record, only what the options identify can be cleared: our rules and our table's
    // routes, the block included. The resolver file stays untouched, as its original text is
    // unknown.
    warn_on_failure("clearing earlier routes", network::clear_routing(*netlink, ids, false),
                    &first);
    // A torn record goes too when nothing may stay.
    if (!block_may_stay) {
      warn_on_failure("removing the network state record", file.save(NetworkStateRecord{}), &first);
    }
    return first;
  }
  // Stays empty when no resolver was recorded or its file cannot be read. decide_restore then
  // finds no match with our text and leaves the file alone.
  std::optional<std::string> resolver_now;
  if (record->resolver) {
    auto text = network::read_text(record->resolver->path);
    if (text) resolver_now = std::move(*text);
  }
  auto decision = network::decide_restore(*record, resolver_now);
  // The caller can only take the block away here, not add one: a record that keeps no block gets
  // none even when block_may_stay is true.
  decision.keep_block = decision.keep_block && block_may_stay;
  base::log::info(kRestoreLog, "restoring the network the last run left{}",
                  decision.keep_block ? "; its block stays" : "");
  warn_on_failure("clearing earlier routes",
                  network::clear_routing(*netlink, ids, decision.keep_block), &first);
  if (decision.keep_block) {
    // The record is saved before a block is put in place, so a run that ended in between may have
    // left only part of it. Holding it again adds what is missing.
    const bool ipv6 = network::ipv6_available();
    warn_on_failure("holding the block", network::hold_block(*netlink, ids, ipv6), &first);
    // clear_routing leaves the local-network rules alone when the block stays, so they are settled
    // here. Only an armed block that allowed local networks keeps them; for one kept without being
    // armed they are removed.
    warn_on_failure("the block's local networks",
                    network::set_local_exception(
                        *netlink, ids, ipv6, record->block_armed && record->block_local_outside),
                    &first);
  } else {
    // This must come before remaining_after_restore, which drops the recorded sysctl values needed
    // here. When the block stays, the filter and its recorded values stay too.
    network::disable_mark_filter(*record);
  }
  if (record->resolver) restore_resolver(*record->resolver, decision.restore_resolver, first);
  // Saved last: if the process ends earlier, the old record is still there and the next start
  // repeats the restore.
  warn_on_failure("recording the network state",
                  file.save(network::remaining_after_restore(std::move(*record), decision)),
                  &first);
  return first;
}

}  // namespace

void restore_tunnel_network(const TunnelNetworkOptions& options) {
  // The result is dropped because restore has already logged each failure.
  restore(options, true);
}

Result<void, std::string> clear_tunnel_network(const TunnelNetworkOptions& options) {
  return restore(options, false);
}

namespace {

// Arming saves the record first and then changes the network; disarming changes the network first
// and then saves. Either way, a run that stops midway leaves a record that still names what may be
// in place.
Result<void, std::string> set_block_armed(const TunnelNetworkOptions& options, bool armed,
                                          const HeldBlock& block) {
  const std::lock_guard lock(network::network_mutex());
  auto netlink = network::RouteNetlink::connect();
  if (!netlink) return qv::unexpected(std::move(netlink.error()));
  const auto ids = network::routing_ids(options);
  const network::StateRecordFile file(options.state_file);
  // A record that cannot be loaded counts as an empty one, so it does not prevent arming or
  // disarming.
  NetworkStateRecord record = file.load().value_or(NetworkStateRecord{});
  record.interface_name = options.interface_name;
  record.table = ids.table;
  record.rule_priorities = network::rule_priorities(ids);
  record.block_armed = armed;
  record.block_local_outside = armed && block.local_networks_outside;
  const bool ipv6 = network::ipv6_available();
  if (armed) {
    // Must run before enable_mark_filter, which overwrites the sysctl value that is noted here.
    network::note_mark_filter(record);
    // When saving fails, nothing has been changed yet, and the block is not put up without a
    // record of it.
    auto saved = file.save(record);
    if (!saved) return saved;
    network::enable_mark_filter(ids.socket_mark);
    auto held = network::hold_block(*netlink, ids, ipv6);
    if (!held) return held;
    return network::set_local_exception(*netlink, ids, ipv6, record.block_local_outside);
  }
  // The local-network rules belong to the armed block alone, so they go even when keeps_block()
  // still holds below.
  auto local = network::set_local_exception(*netlink, ids, ipv6, false);
  if (!local) return local;
  // A session's fail-closed block stays with the session, and so do its tunnel's routes.
  if (!record.keeps_block()) {
    auto routes = netlink->routes();
    if (!routes) return qv::unexpected(std::move(routes.error()));
    std::vector<network::TableRoute> tunnel_routes;
    for (const auto& route : *routes) {
      // Unreachable routes in our table are the block's own refusing routes; whatever else is
      // there counts as a tunnel's.
      if (route.table == ids.table && route.type != RTN_UNREACHABLE) {
        tunnel_routes.push_back(
            {.destination = route.destination, .thrown = route.type == RTN_THROW});
      }
    }
    // With no tunnel routes left, all our rules and routes go. Otherwise only the refusing routes
    // do: a table with a default route through the TUN and an unreachable one keeps the first, and
    // the rules leading to it stay.
    auto cleared = tunnel_routes.empty()
                       ? network::clear_routing(*netlink, ids, false)
                       : netlink->delete_routes_except(ids.table, tunnel_routes, false);
    if (!cleared) return cleared;
    // Clears the filter's fields in the record, so it has to come before the save. A tunnel that
    // still has routes keeps its filter and the record of it.
    if (tunnel_routes.empty()) network::disable_mark_filter(record);
  }
  // Reached only when the steps above succeeded; an earlier return leaves the stored record as it
  // was, so a later disarm or restore can try again.
  return file.save(record);
}

}  // namespace

Result<void, std::string> arm_block(const TunnelNetworkOptions& options, const HeldBlock& block) {
  return set_block_armed(options, true, block);
}

Result<void, std::string> disarm_block(const TunnelNetworkOptions& options) {
  // The empty HeldBlock has no effect, as its setting is read only when arming.
  return set_block_armed(options, false, HeldBlock{});
}

}  // namespace qv::netext
