// The health check of the live connection, on each tick of the owner.

#include "life_cycle/detail.hpp"
#include "qv/base/log.hpp"
#include "qv/base/timer.hpp"
#include "qv/vpn_core/owner.hpp"

namespace qv::vpn_core {

using life_detail::kTarget;

// Looks for signs of a dead connection from cheapest to dearest: a transport that ended, failing
// statistics, then a ping through the tunnel. The first two count as a loss at once, while
// unanswered pings must add up to kProbeMisses.
asio::awaitable<void> LifeCycle::check_health(Owner& owner) {
  if (!owner.active) co_return;
  // A shared copy keeps the connection alive across the waits below, even if the owner lets go of
  // it meanwhile.
  std::shared_ptr<Connection> connection = owner.active->connection;
  if (!connection->protocol_running()) {
    base::log::warn(kTarget, "the OpenVPN connection ended");
    co_await connection_lost(owner, false);
    co_return;
  }
  if (!connection->stealth_running()) {
    base::log::warn(kTarget, "the Tessline connection ended");
    co_await connection_lost(owner, false);
    co_return;
  }
  auto stats = connection->stats();
  if (!stats) {
    base::log::warn(kTarget, "checking the tunnel: {}", stats.error());
    co_await connection_lost(owner, false);
    co_return;
  }
  vpn::HealthMonitor& health = connection->health();
  // The monitor decides from the received bytes and the time whether a probe is due; if not, this
  // tick is finished.
  if (!health.observe(stats->rx_bytes, services_.clock.now())) co_return;

  // The probe; the connection lives on in the work when the wait ends first.
  auto probe = life_detail::on_blocking(*services_.blocking,
                                        [connection] { return connection->ping(kProbeTimeout); });
  auto bounded = base::within(services_.clock, kProbeTimeout, std::move(probe));
  auto waited = co_await std::move(bounded);
  bool replied = false;
  // An empty result means the time ran out, which leaves replied false and counts as a miss.
  if (waited) {
    // The work itself ended abnormally, which says nothing about the tunnel, so it is neither a
    // miss nor a loss.
    if (!*waited) {
      base::log::error(kTarget, "the probe task does not panic");
      co_return;
    }
    vpn::Result<bool>& pinged = **waited;
    if (!pinged) {
      base::log::warn(kTarget, "checking the tunnel: {}", pinged.error());
      co_await connection_lost(owner, false);
      co_return;
    }
    replied = *pinged;
  }
  if (replied) {
    health.since = services_.clock.now();
    health.misses = 0;
    co_return;
  }
  // The count lives in the connection's monitor and so carries over from tick to tick until a
  // reply resets it.
  ++health.misses;
  base::log::warn(kTarget, "no reply through the tunnel ({} of {})", health.misses, kProbeMisses);
  if (health.misses >= kProbeMisses) co_await connection_lost(owner, false);
}

}  // namespace qv::vpn_core
