/*
 * Tests the virtual, steady, boot and wall clocks together with the sleeps and time limits built
 * on them. With the virtual clock, coroutines first park on a deadline, then advance moves the
 * time and wakes them, so the expected instants are exact. The real clocks get short sleeps and
 * are checked with lower bounds or tolerances. Several tests end by asking for the next deadline,
 * which shows whether an ended wait left its timer behind.
 */
#include "qv/base/clock.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <ctime>
#include <vector>

#include "qv/base/boot_clock.hpp"
#include "qv/base/one_shot.hpp"
#include "qv/base/timer.hpp"
#include "spawn.hpp"
#include "virtual_clock.hpp"

namespace qv::base {
namespace {

using namespace std::chrono_literals;
using testing::run_ready;
using testing::spawn;
using Instant = Clock::Instant;

struct Wake {
  int id;
  Instant at;
  friend bool operator==(const Wake&, const Wake&) = default;
};

// Records a wake however the sleep ended; the returned bool tells whether the deadline was
// reached.
asio::awaitable<bool> sleeper(Clock& clock, Clock::Duration duration, int id,
                              std::vector<Wake>& wakes) {
  const auto slept = co_await sleep_for(clock, duration);
  wakes.push_back({id, clock.now()});
  co_return slept.has_value();
}

TEST(VirtualClock, SleepersWakeAtTheirDeadlinesInOrder) {
  asio::io_context context;
  VirtualClock clock;
  const Instant start = clock.now();
  std::vector<Wake> wakes;
  // Spawned out of deadline order, with two sleepers on the same deadline, so that the order of
  // waking cannot come from the order of spawning alone.
  spawn(context, sleeper(clock, 3s, 3, wakes));
  spawn(context, sleeper(clock, 1s, 1, wakes));
  spawn(context, sleeper(clock, 2s, 2, wakes));
  spawn(context, sleeper(clock, 2s, 22, wakes));
  // Lets each sleeper register its deadline, counted from start, before the time moves.
  run_ready(context);
  EXPECT_EQ(clock.next_deadline(), start + 1s);

  clock.advance(999ms, context);
  EXPECT_TRUE(wakes.empty());  // not a moment early

  clock.advance(1ms, context);
  EXPECT_EQ(wakes, (std::vector<Wake>{{1, start + 1s}}));

  // One step from 1s to 11s passes two deadlines. The recorded instants are 2s and 3s, not 11s, so
  // the clock has to stop at each deadline and run the woken coroutines there. Sleepers with equal
  // deadlines wake in the order they were spawned.
  clock.advance(10s, context);
  EXPECT_EQ(wakes, (std::vector<Wake>{
                       {1, start + 1s}, {2, start + 2s}, {22, start + 2s}, {3, start + 3s}}));
  EXPECT_EQ(clock.now(), start + 11s);
  EXPECT_FALSE(clock.next_deadline());
}

// Without a context the clock cannot run the woken coroutines while it moves. They resume later,
// when it already reads one minute, so only the order of the ids is checked and not the recorded
// instants.
TEST(VirtualClock, AdvanceWithoutContextFiresInDeadlineOrder) {
  asio::io_context context;
  VirtualClock clock;
  std::vector<Wake> wakes;
  spawn(context, sleeper(clock, 5s, 5, wakes));
  spawn(context, sleeper(clock, 4s, 4, wakes));
  run_ready(context);
  clock.advance(1min);
  run_ready(context);  // the resumptions were posted in deadline order
  ASSERT_EQ(wakes.size(), 2u);
  EXPECT_EQ(wakes[0].id, 4);
  EXPECT_EQ(wakes[1].id, 5);
}

// Returns how many sleeps were completed, 100 at most; a cancelled sleep ends the loop.
asio::awaitable<int> ticker(Clock& clock, std::vector<Instant>& ticks) {
  for (int i = 0; i < 100; ++i) {
    const auto slept = co_await sleep_for(clock, 5s);
    if (!slept) co_return i;
    ticks.push_back(clock.now());
  }
  co_return 100;
}

TEST(VirtualClock, OneAdvanceServesEveryPeriodOfARepeatingSleep) {
  asio::io_context context;
  VirtualClock clock;
  const Instant start = clock.now();
  std::vector<Instant> ticks;
  spawn(context, ticker(clock, ticks));
  // Each sleep is registered only after the one before has resumed, so advance must look for new
  // deadlines as it goes. The 17 seconds hold ticks at 5, 10 and 15; the next would be at 20.
  clock.advance(17s, context);
  EXPECT_EQ(ticks, (std::vector<Instant>{start + 5s, start + 10s, start + 15s}));
}

TEST(VirtualClock, PastDeadlineCompletesAtOnce) {
  asio::io_context context;
  VirtualClock clock;
  auto done = spawn(context, sleep_until(clock, clock.now() - 1s));
  run_ready(context);
  // The outer value tells that the coroutine ended, the inner one that the sleep was not
  // cancelled.
  ASSERT_TRUE(*done);
  EXPECT_TRUE(**done);
}

TEST(VirtualClock, WallClockMovesWithTimeAndNeverReadsBefore1970) {
  VirtualClock clock(1'000);
  EXPECT_EQ(clock.unix_seconds(), 1'000u);
  EXPECT_EQ(clock.unix_millis(), 1'000'000.0);
  // 1000s + 2.5s is 1002.5s: whole seconds are cut to 1002, while the milliseconds keep the
  // fraction.
  clock.advance(2500ms);
  EXPECT_EQ(clock.unix_seconds(), 1'002u);
  EXPECT_EQ(clock.unix_millis(), 1'002'500.0);
  clock.advance(std::chrono::microseconds(250));
  // Exact comparison works here because a quarter can be held exactly in a double.
  EXPECT_EQ(clock.unix_millis(), 1'002'500.25);
  // Sets the whole seconds and keeps the fraction of 0.50025s gathered so far. The time is then
  // about -9.5s, which reads as 0. It is still counted from there: 12 seconds later it is
  // 2.50025s, not 12s.
  clock.set_unix_seconds(-10);
  EXPECT_EQ(clock.unix_seconds(), 0u);
  EXPECT_EQ(clock.unix_millis(), 0.0);
  clock.advance(12s);
  EXPECT_EQ(clock.unix_seconds(), 2u);
  EXPECT_EQ(clock.unix_millis(), 2'500.25);
}

// Takes a factory so that the same steps run on a new clock of each type. The hour is far longer
// than the test, so only the cancellation can end the sleep.
template <class MakeClock>
void expect_asio_cancellation_ends_a_sleep(MakeClock make_clock) {
  asio::io_context context;
  auto clock = make_clock();
  asio::cancellation_signal signal;
  auto slept = spawn(context, sleep_for(*clock, 1h), signal);
  run_ready(context);
  EXPECT_FALSE(*slept);
  signal.emit(asio::cancellation_type::terminal);
  run_ready(context);
  ASSERT_TRUE(*slept);
  EXPECT_EQ(**slept, unexpected(Cancelled{}));
  context.run();  // nothing of the sleep is left behind to keep the context busy
}

TEST(Sleep, AsioCancellationEndsItOnBothClocks) {
  expect_asio_cancellation_ends_a_sleep([] { return std::make_unique<VirtualClock>(); });
  expect_asio_cancellation_ends_a_sleep([] { return std::make_unique<SteadyClock>(); });
  expect_asio_cancellation_ends_a_sleep([] { return std::make_unique<BootClock>(); });
}

// The same steps as above, with the cancel coming through a token and until_cancelled instead of
// an Asio signal.
template <class MakeClock>
void expect_token_cancels_a_sleep(MakeClock make_clock) {
  asio::io_context context;
  auto clock = make_clock();
  CancelSource source;
  auto slept = spawn(context, until_cancelled(source.token(), sleep_for(*clock, 1h)));
  run_ready(context);
  EXPECT_FALSE(*slept);
  source.cancel();
  run_ready(context);
  ASSERT_TRUE(*slept);
  EXPECT_EQ(**slept, unexpected(Cancelled{}));
  context.run();
}

TEST(Sleep, CancelTokenEndsItOnBothClocks) {
  expect_token_cancels_a_sleep([] { return std::make_unique<VirtualClock>(); });
  expect_token_cancels_a_sleep([] { return std::make_unique<SteadyClock>(); });
}

TEST(SteadyClock, SleepsForRealTime) {
  asio::io_context context;
  SteadyClock clock;
  const Instant start = clock.now();
  auto slept = spawn(context, sleep_for(clock, 2ms));
  context.run();
  ASSERT_TRUE(*slept);
  EXPECT_TRUE(**slept);
  // Only a lower bound: a busy machine may wake the sleeper late, but never early.
  EXPECT_GE(clock.now() - start, 2ms);
}

// The boot clock reads CLOCK_BOOTTIME, and its timerfd alarms end real sleeps, also ones whose
// deadline has passed already.
TEST(BootClock, ReadsBootTimeAndSleepsForRealTime) {
  BootClock clock;
  timespec boot{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  // Read just after the direct call, so the two differ by far less than the second allowed.
  const auto read = clock.now().time_since_epoch();
  EXPECT_LE(std::chrono::abs(read - std::chrono::seconds(boot.tv_sec) -
                             std::chrono::nanoseconds(boot.tv_nsec)),
            1s);
  asio::io_context context;
  const Instant start = clock.now();
  auto slept = spawn(context, sleep_for(clock, 20ms));
  // Its deadline lies a second before start; the alarm must still fire, or the run below would not
  // return.
  auto past = spawn(context, sleep_until(clock, start - 1s));
  context.run();
  ASSERT_TRUE(*slept && *past);
  EXPECT_TRUE(**slept);
  EXPECT_TRUE(**past);
  EXPECT_GE(clock.now() - start, 20ms);
}

TEST(SystemWallClock, ReadsTheSystemTime) {
  const auto expected = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // Made signed so that the difference below can be negative instead of wrapping round.
  const auto read = static_cast<std::int64_t>(SystemWallClock().unix_seconds());
  // The two readings may fall on either side of a full second.
  EXPECT_LE(std::abs(read - expected), 1);
  const double millis = SystemWallClock().unix_millis();
  // A wider tolerance than above: expected has lost its fraction of up to a second, and the second
  // may also have changed between the readings.
  EXPECT_LE(std::abs(millis / 1000.0 - static_cast<double>(expected)), 2.0);
}

}  // namespace
}  // namespace qv::base

namespace qv::base {
namespace {

// Gives -1 when the receive ends with an error, which no test here sends as an answer.
asio::awaitable<int> answer_when_told(OneShotReceiver<int>& told) {
  auto answer = co_await told.receive();
  co_return answer ? *answer : -1;
}

TEST(Within, GivesTheResultInTimeAndTimedOutOtherwise) {
  asio::io_context context;
  VirtualClock clock;
  auto [tell, told] = make_one_shot<int>();
  auto in_time = spawn(context, within(clock, 2s, answer_when_told(told)));
  // Half of the limit passes before the answer is sent.
  clock.advance(1s, context);
  tell.send(7);
  run_ready(context);
  EXPECT_EQ(*in_time, 7);

  // Nothing is sent through this pair, so only the time limit can end the wait.
  auto [never_tell, never_told] = make_one_shot<int>();
  auto late = spawn(context, within(clock, 2s, answer_when_told(never_told)));
  // Stops one millisecond short of the limit; the next step lands exactly on it, which already
  // counts as timed out.
  clock.advance(1999ms, context);
  EXPECT_FALSE(*late);
  clock.advance(1ms, context);
  EXPECT_EQ(*late, unexpected(TimedOut{}));
  EXPECT_EQ(never_told.try_receive(), unexpected(OneShotError::empty));  // the wait was ended
  EXPECT_FALSE(clock.next_deadline());
}

TEST(Within, NestsWithCancellation) {
  asio::io_context context;
  VirtualClock clock;
  CancelSource source;
  auto [tell, told] = make_one_shot<int>();
  auto result =
      spawn(context, until_cancelled(source.token(), within(clock, 30s, answer_when_told(told))));
  // Leaves 20 of the 30 seconds, so the cancel comes before the limit and the result must not be
  // TimedOut.
  clock.advance(10s, context);
  source.cancel();
  run_ready(context);
  EXPECT_EQ(*result, unexpected(Cancelled{}));
  // The cancel reached through both layers and also withdrew the timer of the inner limit.
  EXPECT_FALSE(clock.next_deadline());
}

}  // namespace
}  // namespace qv::base
