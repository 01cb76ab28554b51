/*
 * Suspends a coroutine until a clock reaches a deadline and reports Cancelled when the wait ends
 * before that. The other sleeps go through sleep_until.
 */
#include "qv/base/timer.hpp"

namespace qv::base {

asio::awaitable<Result<void, Cancelled>> sleep_until(Clock& clock, Clock::Instant deadline) {
  const auto reached = co_await detail::await_branch(when::reached(clock, deadline));
  if (!reached) co_return unexpected(Cancelled{});
  co_return Result<void, Cancelled>{};
}

// Not a coroutine itself, so the deadline is fixed at the call, not when the result is awaited.
asio::awaitable<Result<void, Cancelled>> sleep_for(Clock& clock, Clock::Duration duration) {
  return sleep_until(clock, clock.now() + duration);
}

namespace detail {
asio::awaitable<void> sleep_out(Clock& clock, Clock::Instant deadline) {
  (void)co_await sleep_until(clock, deadline);
}
}  // namespace detail

}  // namespace qv::base
