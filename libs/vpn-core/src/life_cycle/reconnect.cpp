// Reconnect series: a lost connection, waiting for a network, the scheduled retry, a failed
// reconnect attempt, reconnecting to the kept location, and the kill-switch block.

#include <algorithm>
#include <limits>
#include <utility>

#include "life_cycle/detail.hpp"
#include "qv/base/log.hpp"
#include "qv/vpn/retry.hpp"
#include "qv/vpn_core/owner.hpp"

namespace qv::vpn_core {

using life_detail::kReason;
using life_detail::kTarget;

namespace {

constexpr std::string_view kNoNetwork = "No network";
constexpr std::string_view kNoReply = "No reply through the VPN tunnel";

// Compares the reason text, so a state counts as "no network" only if it was set with kNoNetwork
// itself.
bool shows_no_network(const ipc::TunnelState& state) {
  const auto* reconnecting = std::get_if<ipc::tunnel_state::Reconnecting>(&state);
  return reconnecting && reconnecting->reason == kNoNetwork;
}

// The count is capped before it is narrowed: 4294967296 would otherwise wrap to 0 and get the
// pause of a fresh series.
std::chrono::seconds pause_after(std::uint64_t attempt) {
  const auto capped = std::min<std::uint64_t>(attempt, std::numeric_limits<std::uint32_t>::max());
  return vpn::retry_pause(static_cast<std::uint32_t>(capped));
}

}  // namespace

// Returns false only when another VPN app is in the way, which callers answer by giving up or by
// not showing Blocked. Any other failure is logged and still gives true, so true means "go on" and
// does not prove that the block is in place.
asio::awaitable<bool> LifeCycle::block(Owner&, std::string_view why) {
  auto& interfaces = *services_.interfaces;
  auto op =
      life_detail::on_blocking(*services_.blocking, [&interfaces] { return interfaces.block(); });
  auto blocked = co_await std::move(op);
  // The outer value tells whether the blocking task ended normally, the inner one whether the
  // block itself worked.
  if (blocked && *blocked) co_return true;
  if (blocked && blocked->error().is<vpn::Error::AnotherVpn>()) co_return false;
  const std::string text =
      blocked ? blocked->error().text() : std::string("the block task ended abnormally");
  base::log::error(kTarget, "blocking ({}): {}", why, text);
  co_return true;
}

void LifeCycle::bind_underlying(Owner&) {
  binding_.bind_underlying();
}

// A read that ended abnormally gives the same empty result as a missing token, so callers have one
// case to handle.
asio::awaitable<std::optional<base::SecureString>> LifeCycle::token(Owner& owner) {
  host::Platform& platform = owner.platform();
  auto op = life_detail::on_blocking(*services_.blocking, [&platform] { return platform.token(); });
  auto read = co_await std::move(op);
  if (!read) co_return std::nullopt;
  co_return std::move(*read);
}

// Moves from a live connection to a reconnect series. The block comes before the close, so that
// the old tunnel is not let go while nothing else holds the traffic back. Without a network the
// series waits for one; otherwise the first attempt starts at once.
asio::awaitable<void> LifeCycle::connection_lost(Owner& owner, bool network_gone) {
  owner.offline_since.reset();
  if (!owner.active) co_return;
  Active live = std::move(*owner.active);
  owner.active.reset();
  base::log::warn(kTarget, "connection lost: {}", live.connection->location());
  const bool blocked = co_await block(owner, "connection lost");
  if (!blocked) {
    // The connection goes back to the owner because another_vpn counts the traffic of owner.active
    // and closes it; left in `live`, it would miss both.
    owner.active = std::move(live);
    co_await another_vpn(owner);
    co_return;
  }
  binding_.bind_underlying();
  owner.set_state(ipc::tunnel_state::Reconnecting{
      live.intent.location, std::string(network_gone ? kNoNetwork : kNoReply)});
  // Must come before close, which moves the connection into a background task.
  owner.count_traffic(*live.connection);
  Intent intent = live.intent;
  // The empty text tells close to keep the peer issued. Storing it in owner.issued with its token
  // lets release_issued hand it back later.
  vpn::Issued kept = close(owner, std::move(live), std::string());
  owner.issued = IssuedPeer{std::move(kept), intent.token};
  if (network_gone) {
    wait_for_network(owner, std::move(intent), 1);
  } else {
    start_attempt(owner, std::move(intent), reconnect::Series{1, services_.clock.now()},
                  Origin::Internal, std::nullopt);
  }
}

// Arms a retry that only looks for a network. The state is set only if it does not show this
// reason already, and the attempt number is carried along unchanged.
void LifeCycle::wait_for_network(Owner& owner, Intent intent, std::uint64_t attempt) {
  if (!shows_no_network(owner.state)) {
    owner.set_state(ipc::tunnel_state::Reconnecting{intent.location, std::string(kNoNetwork)});
  }
  const auto now = services_.clock.now();
  owner.retry = Retry{std::move(intent), now + kNetworkRecheck, now, attempt, true};
}

// Runs the scheduled retry, which is taken out of the owner first so that it cannot run twice. A
// retry that waits for a network is armed again while offline, with the same attempt number. After
// a loss without a network the number is 1, so the first real start is attempt 2.
asio::awaitable<void> LifeCycle::retry_now(Owner& owner) {
  if (!owner.retry) co_return;
  Retry due = std::move(*owner.retry);
  owner.retry.reset();
  if (due.waiting_for_network) {
    if (!online()) {
      const auto now = services_.clock.now();
      // `since` moves on to the present, so time spent offline does not count towards the give-up
      // limit.
      owner.retry = Retry{std::move(due.intent), now + kNetworkRecheck, now, due.attempt, true};
      co_return;
    }
    base::log::info(kTarget, "the network is back: connecting");
  }
  base::log::info(kTarget, "reconnecting (attempt {})", due.attempt + 1);
  start_attempt(owner, std::move(due.intent), reconnect::Series{due.attempt + 1, due.since},
                Origin::Internal, std::nullopt);
}

// Decides what follows a failed attempt: wait for a network, give up, or schedule the next try.
// Being offline is checked first, so a series never gives up while there is no network.
asio::awaitable<void> LifeCycle::reconnect_failed(Owner& owner, Intent intent,
                                                  base::Clock::Instant since, std::uint64_t attempt,
                                                  vpn::Error error) {
  if (!online()) {
    base::log::info(kTarget, "no network: waiting for one before connecting");
    wait_for_network(owner, std::move(intent), attempt);
    co_return;
  }
  const auto pause = pause_after(attempt);
  const auto now = services_.clock.now();
  // The coming pause counts as well: the series ends now if the next try would start past the
  // limit. With the kill switch on there is no limit, since giving up would end the wish to be
  // connected.
  if (!owner.settings.kill_switch && (now - since) + pause > kGiveUpLimit) {
    const ipc::Problem problem = problem_of(error, true);
    base::log::info(kReason, "gave up reconnecting ({})", problem_name(problem));
    owner.notify(ipc::notice::GaveUp{problem, error.text()});
    co_await not_wanted(owner, ipc::tunnel_state::Disconnected{});
    co_return;
  }
  owner.set_state(ipc::tunnel_state::Reconnecting{intent.location, error.text()});
  owner.retry = Retry{std::move(intent), now + pause, since, attempt, false};
}

// Needs both a sign-in token and a stored location. If either is missing, it returns without
// touching the state or starting an attempt, and the caller must deal with that, as system_start
// does.
asio::awaitable<void> LifeCycle::reconnect_kept(Owner& owner, std::string_view why) {
  std::optional<base::SecureString> token_read = co_await token(owner);
  const std::optional<std::string>& location = owner.stored.location;
  if (!token_read || !location) {
    base::log::info(kReason, "{}: not connecting: sign-in token {}, previous location {}", why,
                    token_read ? "found" : "MISSING", location ? "kept" : "NONE");
    co_return;
  }
  base::log::info(kTarget, "{}: connecting to {}", why, *location);
  owner.set_state(ipc::tunnel_state::Connecting{*location});
  start_attempt(owner, Intent{std::move(*token_read), *location},
                reconnect::Series{1, services_.clock.now()}, Origin::Internal, std::nullopt);
}

}  // namespace qv::vpn_core
