#pragma once

#include <asio/awaitable.hpp>
#include <optional>

#include "qv/base/cancel.hpp"
#include "qv/base/clock.hpp"
#include "qv/base/detail/await_branch.hpp"
#include "qv/base/detail/race.hpp"
#include "qv/base/result.hpp"

namespace qv::base {

// A select() branch that is ready once the clock reaches the deadline; it gives the deadline.
// Without a deadline it is not watched.
class DeadlineBranch {
 public:
  using Output = Clock::Instant;

  DeadlineBranch(Clock& clock, std::optional<Clock::Instant> deadline)
      : clock_(&clock), deadline_(deadline) {}

  bool enabled() const { return deadline_.has_value(); }
  std::optional<Output> poll() const {
    if (clock_->now() >= *deadline_) return *deadline_;
    return std::nullopt;
  }
  void watch(const std::shared_ptr<detail::Wakeup>& wakeup, const asio::any_io_executor& executor) {
    alarm_ = clock_->start_alarm(*deadline_, executor, [wakeup] { wakeup->notify(); });
  }
  void unwatch(const std::shared_ptr<detail::Wakeup>&) { alarm_ = Alarm(); }

 private:
  Clock* clock_;
  std::optional<Clock::Instant> deadline_;
  Alarm alarm_;
};

namespace detail {
// sleep_until without a result, for races.
asio::awaitable<void> sleep_out(Clock& clock, Clock::Instant deadline);
}  // namespace detail

namespace when {
// Ready once `clock` reaches `deadline`; std::nullopt is never watched.
inline DeadlineBranch reached(Clock& clock, std::optional<Clock::Instant> deadline) {
  return {clock, deadline};
}
}  // namespace when

// The outcome of an operation that ran out of time.
struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};

// Sleeps on `clock` until `deadline` (completes at once when it has passed) or until asio cancels
// the sleep. The clock outlives the sleep. To race a sleep against a CancelToken, use
// until_cancelled(token, sleep_for(...)) or select() with when::cancelled.
asio::awaitable<Result<void, Cancelled>> sleep_until(Clock& clock, Clock::Instant deadline);
asio::awaitable<Result<void, Cancelled>> sleep_for(Clock& clock, Clock::Duration duration);

// Runs `op` for at most `budget` on `clock`, counted from when the wait starts. When time runs out
// first, `op` receives asio's cancellation and this completes with TimedOut after `op` has ended,
// as until_cancelled does. An `op` that gives Result<T, TimedOut> keeps that type. The clock
// outlives the wait.
template <class T>
asio::awaitable<typename detail::Flattened<T, TimedOut>::type> within(Clock& clock,
                                                                      Clock::Duration budget,
                                                                      asio::awaitable<T> op) {
  auto finished =
      co_await detail::race(std::move(op), detail::sleep_out(clock, clock.now() + budget));
  if (!finished) co_return unexpected(TimedOut{});
  co_return detail::flattened<T, TimedOut>(std::move(*finished));
}

}  // namespace qv::base
