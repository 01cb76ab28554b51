#include "qv/browser_proxy_core/tunnel_scheduler.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <vector>

#include "virtual_clock.hpp"

namespace qv::browser_proxy_core {
namespace {

using namespace std::chrono_literals;
using Failure = TunnelScheduler::Failure;
using Acquired = Result<void, Failure>;
using Outcome = std::shared_ptr<std::optional<Acquired>>;

// A scheduler on a virtual clock; the test runs its io_context on its own thread.
class SchedulerTest : public ::testing::Test {
 protected:
  void make(TunnelScheduler::Config config = {}) {
    scheduler = TunnelScheduler::create(context.get_executor(), clock, config);
  }

  Outcome acquire(std::uint64_t session, asio::cancellation_signal* signal = nullptr) {
    auto outcome = std::make_shared<std::optional<Acquired>>();
    auto done = [outcome](std::exception_ptr error, Acquired value) {
      if (error) std::rethrow_exception(error);
      outcome->emplace(value);
    };
    if (signal) {
      asio::co_spawn(context, scheduler->acquire(session),
                     asio::bind_cancellation_slot(signal->slot(), done));
    } else {
      asio::co_spawn(context, scheduler->acquire(session), done);
    }
    settle();
    return outcome;
  }

  void run(asio::awaitable<void> op) {
    asio::co_spawn(context, std::move(op), [](std::exception_ptr error) {
      if (error) std::rethrow_exception(error);
    });
    settle();
  }

  void release(std::uint64_t session) { run(scheduler->release(session)); }
  void markIdle(std::uint64_t session) {
    run(scheduler->markIdle(session, [this, session] { closed.push_back(session); }));
  }
  void markActive(std::uint64_t session) { run(scheduler->markActive(session)); }

  void settle() {
    context.restart();
    context.poll();
  }
  void advance(base::Clock::Duration by) { clock.advance(by, context); }

  static bool granted(const Outcome& o) { return o->has_value() && o->value().has_value(); }
  static bool failed_with(const Outcome& o, Failure f) {
    return o->has_value() && !o->value().has_value() && o->value().error() == f;
  }

  asio::io_context context;
  base::VirtualClock clock;
  std::shared_ptr<TunnelScheduler> scheduler;
  std::vector<std::uint64_t> closed;
};

TEST_F(SchedulerTest, CeilingQueueAndHandOver) {
  make();
  for (std::uint64_t s = 1; s <= 48; ++s) ASSERT_TRUE(granted(acquire(s))) << s;
  auto waiting = acquire(49);
  EXPECT_FALSE(waiting->has_value());
  EXPECT_EQ(scheduler->queued(), 1u);
  release(1);
  EXPECT_TRUE(granted(waiting));
  EXPECT_EQ(scheduler->active(), 48);
  EXPECT_EQ(scheduler->queued(), 0u);
  for (std::uint64_t s = 2; s <= 49; ++s) release(s);
  EXPECT_EQ(scheduler->active(), 0);
  release(7);  // without a slot held: never below 0
  EXPECT_EQ(scheduler->active(), 0);
}

TEST_F(SchedulerTest, QueueFullTimeOutAndCancel) {
  make({.ceiling = 1, .maxQueue = 256});
  ASSERT_TRUE(granted(acquire(1)));
  std::vector<Outcome> waiters;
  for (std::uint64_t s = 2; s < 2 + 256; ++s) waiters.push_back(acquire(s));
  EXPECT_TRUE(failed_with(acquire(999), Failure::queueFull));
  EXPECT_EQ(scheduler->queued(), 256u);
  run(scheduler->cancelAll());
  for (const auto& w : waiters) EXPECT_TRUE(failed_with(w, Failure::cancelled));
  EXPECT_EQ(scheduler->active(), 1);
  EXPECT_EQ(scheduler->queued(), 0u);

  auto served = acquire(300);
  advance(10s);
  auto late = acquire(301);
  release(1);
  EXPECT_TRUE(granted(served));
  advance(5s + 1ms);  // the served waiter's expiry comes and finds nothing
  EXPECT_TRUE(granted(served));
  EXPECT_FALSE(late->has_value());
  advance(10s - 2ms);
  EXPECT_FALSE(late->has_value());
  advance(1ms);
  EXPECT_TRUE(failed_with(late, Failure::timedOut));
  EXPECT_EQ(scheduler->queued(), 0u);
}

// The edge list of idle eviction: the oldest idle tunnels are closed, one per waiter not yet
// covered by a close under way.
TEST_F(SchedulerTest, WaitersCloseTheOldestIdleTunnels) {
  make({.ceiling = 4});
  for (std::uint64_t s = 1; s <= 4; ++s) ASSERT_TRUE(granted(acquire(s)));
  markIdle(2);
  advance(1s);
  markIdle(1);
  advance(1s);
  markIdle(2);  // keeps its first time
  markIdle(3);
  advance(1s);
  EXPECT_TRUE(closed.empty());  // nobody waits

  auto first = acquire(10);
  EXPECT_EQ(closed, (std::vector<std::uint64_t>{2}));
  auto second = acquire(11);
  EXPECT_EQ(closed, (std::vector<std::uint64_t>{2, 1}));
  markIdle(4);
  markIdle(3);
  EXPECT_EQ(closed, (std::vector<std::uint64_t>{2, 1}));  // both waiters are covered
  release(2);
  release(1);
  EXPECT_TRUE(granted(first));
  EXPECT_TRUE(granted(second));

  // After markActive, a new mark starts a new time: 3 (marked earlier) goes before 4.
  markActive(3);
  advance(1s);
  markIdle(3);
  auto third = acquire(12);
  EXPECT_EQ(closed.back(), 4u);
  release(4);
  EXPECT_TRUE(granted(third));

  // An eviction threshold keeps fresh idle tunnels.
  make({.ceiling = 1, .idleEviction = 5s});
  closed.clear();
  ASSERT_TRUE(granted(acquire(20)));
  markIdle(20);
  auto waiting = acquire(21);
  EXPECT_TRUE(closed.empty());
  advance(5s);
  markIdle(20);
  EXPECT_EQ(closed, (std::vector<std::uint64_t>{20}));
  release(20);
  EXPECT_TRUE(granted(waiting));
}

// A queued session marked idle by the sweep used to be "evicted" although it held no slot; when
// its wait timed out its id stayed evicted for good, and later waiters starved next to an idle
// tunnel for the whole wait.
TEST_F(SchedulerTest, AQueuedSessionNeverBlocksEvictionForLaterWaiters) {
  make({.ceiling = 1});
  ASSERT_TRUE(granted(acquire(1)));
  auto queued = acquire(2);
  markActive(1);
  markIdle(2);  // the sweep sees every registered session
  auto other = acquire(3);
  EXPECT_TRUE(closed.empty());  // a session without a slot is never closed to make room
  advance(15s);
  EXPECT_TRUE(failed_with(queued, Failure::timedOut));
  EXPECT_TRUE(failed_with(other, Failure::timedOut));

  markIdle(1);
  auto later = acquire(4);
  ASSERT_EQ(closed, (std::vector<std::uint64_t>{1}));
  release(1);  // what the closed session does
  EXPECT_TRUE(granted(later));
}

// A waiter whose caller stopped waiting does not swallow the slot handed over.
TEST_F(SchedulerTest, AnAbandonedWaiterPassesTheSlotOn) {
  make({.ceiling = 1});
  ASSERT_TRUE(granted(acquire(1)));
  asio::cancellation_signal signal;
  auto abandoned = acquire(2, &signal);
  auto next = acquire(3);
  signal.emit(asio::cancellation_type::terminal);
  settle();
  ASSERT_TRUE(abandoned->has_value());
  release(1);
  EXPECT_TRUE(granted(next));
  EXPECT_EQ(scheduler->active(), 1);
  release(3);
  EXPECT_EQ(scheduler->active(), 0);
}

}  // namespace
}  // namespace qv::browser_proxy_core
