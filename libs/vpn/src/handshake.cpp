/*
 * Polls the tunnel's statistics for one peer until they show a handshake, the time budget is used
 * up or the surrounding coroutine is cancelled. Each round reads the statistics, then compares the
 * time, then looks for cancellation, and sleeps only when none of these ended the wait. Statistics
 * that can't be read end it at once with the tunnel's error.
 */
#include "qv/vpn/handshake.hpp"

#include <asio/this_coro.hpp>

#include "qv/base/duration_text.hpp"
#include "qv/base/log.hpp"
#include "qv/base/timer.hpp"

namespace qv::vpn {
namespace {

constexpr std::string_view kHandshakeLog = "qv_vpn::handshake";

}  // namespace

asio::awaitable<Result<void>> wait_for_handshake(base::Clock& clock, const PeerStatsSource& source,
                                                 tunnel::Key peer, std::string endpoint,
                                                 base::Clock::Duration budget) {
  const auto start = clock.now();
  for (;;) {
    auto stats = source.peer_stats(peer);
    if (!stats) co_return unexpected(Error::Tunnel{std::move(stats.error())});
    const auto elapsed = clock.now() - start;
    if (stats->last_handshake) {
      base::log::info(kHandshakeLog, "handshake with {} after {}", endpoint,
                      base::duration_text(elapsed));
      co_return Result<void>{};
    }
    // Comes after the handshake test, so a handshake seen on the last poll still counts and even a
    // zero budget gets one look. The sleep is not cut to the time left, so the wait can outlast
    // the budget by about one poll.
    if (elapsed >= budget) co_return unexpected(Error::NoHandshake{std::move(endpoint), budget});

    // Awaiting in a coroutine that asio has cancelled would throw: look first.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      co_return unexpected(Error::Cancelled{});
    const auto slept = co_await base::sleep_for(clock, kHandshakePoll);
    if (!slept) co_return unexpected(Error::Cancelled{});
  }
}

}  // namespace qv::vpn
