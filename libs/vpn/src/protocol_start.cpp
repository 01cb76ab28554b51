/*
 * Starts a protocol tunnel and waits, within a time budget, until it leaves the connecting state.
 * The engine's tunnel goes straight into a RunningProtocol, whose guard hands it to
 * stop_and_release when dropped. The polling loop runs inside base::within, and its nested result
 * is then folded into one failure type.
 */
#include "qv/vpn/protocol_start.hpp"

#include <asio/this_coro.hpp>

#include "qv/base/log.hpp"

namespace qv::vpn {
namespace {

constexpr std::string_view kProtocolLog = "qv_vpn::protocol";

// The cleanup of a RunningProtocol, on its cleanup thread.
void stop_and_release(std::unique_ptr<ProtocolTunnel> tunnel) {
  const auto stopped = tunnel->stop();
  // A failed stop is only logged; the tunnel is destroyed either way.
  if (!stopped) base::log::error(kProtocolLog, "stopping protocol tunnel failed");
}

asio::awaitable<Result<RunningProtocol>> start_until_connected(base::Clock& clock,
                                                               ProtocolEngines engines,
                                                               ProtocolDescriptor descriptor,
                                                               TunnelContext context) {
  auto started = co_await engines.start(std::move(descriptor), std::move(context));
  if (!started) co_return unexpected(std::move(started.error()));
  // Wrapped before the first poll, so that each error return below also stops the tunnel.
  RunningProtocol running(std::move(*started));
  for (;;) {
    // The two final states are tested first, because any other state than connecting counts as
    // connected.
    const auto state = running->state();
    if (state == kTunnelEnded || state == kTunnelFailed) {
      co_return unexpected(Error::Setup{"protocol tunnel did not connect"});
    }
    if (state != kTunnelConnecting) co_return std::move(running);

    // Awaiting in a coroutine that asio has cancelled would throw: look first.
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      co_return unexpected(Error::Cancelled{});
    }
    const auto slept = co_await base::sleep_for(clock, kProtocolStatePoll);
    if (!slept) co_return unexpected(Error::Cancelled{});
  }
}

qv::Result<RunningProtocol, ProtocolStartFailure> flattened(
    qv::Result<Result<RunningProtocol>, base::TimedOut> outcome) {
  // The outer error is the timeout, the inner one the start's own.
  if (!outcome) return unexpected(ProtocolStartFailure(base::TimedOut{}));
  if (!*outcome) return unexpected(ProtocolStartFailure(std::move(outcome->error())));
  return std::move(**outcome);
}

}  // namespace

RunningProtocol::RunningProtocol(std::unique_ptr<ProtocolTunnel> tunnel)
    : guard_(std::move(tunnel), stop_and_release) {}

// The clock is kept by reference across suspensions and must outlive the coroutine. The budget
// covers the engine's start as well as the polling.
asio::awaitable<qv::Result<RunningProtocol, ProtocolStartFailure>> start_protocol(
    base::Clock& clock, ProtocolEngines engines, ProtocolDescriptor descriptor,
    TunnelContext context, base::Clock::Duration budget) {
  auto outcome = co_await base::within(
      clock, budget,
      start_until_connected(clock, std::move(engines), std::move(descriptor), std::move(context)));
  co_return flattened(std::move(outcome));
}

}  // namespace qv::vpn
