/*
 * Tests cancel sources and tokens, and until_cancelled, which ties an operation to a token.
 * Coroutines are spawned on an io_context and run_ready lets them go as far as they can, so a test
 * can place the cancel before, during or after a wait. A virtual clock stands in for real time.
 */
#include "qv/base/cancel.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "qv/base/queue.hpp"
#include "qv/base/timer.hpp"
#include "spawn.hpp"
#include "virtual_clock.hpp"

namespace qv::base {
namespace {

using namespace std::chrono_literals;
using testing::run_ready;
using testing::spawn;

// Returns the token's state after the wait, which tells a fired token (true) from a wait that was
// ended by other means (false).
asio::awaitable<bool> wait_for(CancelToken token) {
  co_await token.cancelled();
  co_return token.is_cancelled();
}

TEST(Cancel, WakesEveryWaiter) {
  asio::io_context context;
  CancelSource source;
  std::vector<testing::Outcome<bool>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(spawn(context, wait_for(source.token())));
  // Parks the waiters first; without this the cancel would come before their waits and nothing
  // would be woken.
  run_ready(context);
  for (const auto& waiter : waiters) EXPECT_FALSE(*waiter);

  // Cancels from another thread and through a copy, which shows that copies of a source share one
  // state.
  std::thread canceller([source] { CancelSource(source).cancel(); });
  canceller.join();
  run_ready(context);
  for (const auto& waiter : waiters) EXPECT_EQ(*waiter, true);
  EXPECT_TRUE(source.is_cancelled());

  // A wait that starts after the cancel ends at once; cancelling again changes nothing.
  source.cancel();
  auto late = spawn(context, wait_for(source.token()));
  run_ready(context);
  EXPECT_EQ(*late, true);
}

TEST(Cancel, TokenWithoutSourceIsNeverCancelled) {
  asio::io_context context;
  const CancelToken never;
  EXPECT_FALSE(never.is_cancelled());
  asio::cancellation_signal signal;
  auto waited = spawn(context, wait_for(never), signal);
  run_ready(context);
  EXPECT_FALSE(*waited);
  // The token cannot fire, so only Asio's own cancellation can end this wait. The coroutine still
  // runs on to its return and reports false.
  signal.emit(asio::cancellation_type::terminal);
  run_ready(context);
  EXPECT_EQ(*waited, false);
}

// Gives 42 even when its sleep is cut short, so a Cancelled result can only come from
// until_cancelled and not from the operation.
asio::awaitable<int> answer_after(Clock& clock, Clock::Duration delay) {
  (void)co_await sleep_for(clock, delay);
  co_return 42;
}

TEST(UntilCancelled, GivesTheResultWhenTheOperationEndsFirst) {
  asio::io_context context;
  VirtualClock clock;
  CancelSource source;
  auto result = spawn(context, until_cancelled(source.token(), answer_after(clock, 1s)));
  clock.advance(1s, context);
  EXPECT_EQ(*result, 42);
  source.cancel();  // too late to matter
  run_ready(context);
  EXPECT_EQ(*result, 42);
}

TEST(UntilCancelled, EndsTheOperationWhenTheTokenFires) {
  asio::io_context context;
  VirtualClock clock;
  CancelSource source;
  // The clock is not advanced in this test, so the hour never passes and the token alone can end
  // the operation.
  auto result = spawn(context, until_cancelled(source.token(), answer_after(clock, 1h)));
  run_ready(context);
  source.cancel();
  run_ready(context);
  EXPECT_EQ(*result, unexpected(Cancelled{}));
  EXPECT_FALSE(clock.next_deadline());  // the sleep inside was ended, not left behind
}

TEST(UntilCancelled, DoesNotStartUnderACancelledToken) {
  asio::io_context context;
  CancelSource source;
  source.cancel();
  bool started = false;
  // An awaitable's body runs only once it is awaited. Calling operation() below therefore leaves
  // started false unless until_cancelled goes on to await it.
  const auto operation = [&started]() -> asio::awaitable<int> {
    started = true;
    co_return 1;
  };
  auto result = spawn(context, until_cancelled(source.token(), operation()));
  run_ready(context);
  EXPECT_EQ(*result, unexpected(Cancelled{}));
  EXPECT_FALSE(started);
}

// A cancelled receive must give up its place in the queue, or it could swallow a value sent later.
TEST(UntilCancelled, CancelledReceiveTakesNothingFromTheQueue) {
  asio::io_context context;
  auto [sender, receiver] = make_queue<int>(2);
  CancelSource source;
  auto result = spawn(context, until_cancelled(source.token(), receiver.receive()));
  run_ready(context);
  source.cancel();
  run_ready(context);
  EXPECT_EQ(*result, unexpected(Cancelled{}));
  // Sent after the cancel; the value has to be there for the next receive.
  ASSERT_TRUE(sender.try_send(5));
  EXPECT_EQ(receiver.try_receive(), 5);
}

}  // namespace
}  // namespace qv::base
