/*
 * Checks select(), which waits on several sources and returns the result of the one it took, as a
 * variant whose index is that source's place in the call. Most tests run a select on an
 * io_context, make a source ready and look at the index; some then check that the sources not
 * taken lost nothing. Time comes from a virtual clock that moves only when a test advances it.
 * Loops over sources that are ready together measure how evenly they are picked, and the last test
 * runs a whole owner loop on two threads.
 */
#include "qv/base/select.hpp"

#include <gtest/gtest.h>

#include <array>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/strand.hpp>
#include <thread>
#include <vector>

#include "spawn.hpp"
#include "virtual_clock.hpp"

namespace qv::base {
namespace {

using namespace std::chrono_literals;
using testing::run_ready;
using testing::spawn;

// The sources of a loop like the connection owner's: a job queue, the end of a running task,
// a deadline and a cancellation.
struct Sources {
  VirtualClock clock;
  std::pair<QueueSender<int>, QueueReceiver<int>> jobs = make_queue<int>(4);
  std::pair<OneShotSender<int>, OneShotReceiver<int>> task = make_one_shot<int>();
  CancelSource cancel;
  // Empty means no deadline, and that source then never becomes ready.
  std::optional<Clock::Instant> deadline;

  // The order of the arguments fixes the index in the result: 0 a job, 1 the end of the task, 2
  // the deadline, 3 the cancellation. Each call builds a new select, so a test can wait on the
  // same sources again.
  auto wait() {
    return select(when::received(jobs.second), when::settled(task.second),
                  when::reached(clock, deadline), when::cancelled(cancel.token()));
  }
};

TEST(Select, TakesTheOneReadySourceAndLeavesTheOthersUntouched) {
  asio::io_context context;
  Sources sources;
  sources.deadline = sources.clock.now() + 1s;
  ASSERT_TRUE(sources.task.first.send(42));

  auto picked = spawn(context, sources.wait());
  run_ready(context);
  // One star tells whether the coroutine has finished, two give select's own result, three the
  // variant of source results.
  ASSERT_TRUE(*picked);
  ASSERT_TRUE(**picked);
  ASSERT_EQ((**picked)->index(), 1u);
  EXPECT_EQ(std::get<1>(***picked), 42);

  // The wait on the queue was given up when the task won. A waiter left behind would take this
  // job, and try_receive would find nothing.
  ASSERT_TRUE(sources.jobs.first.try_send(7));
  EXPECT_EQ(sources.jobs.second.try_receive(), 7);
}

TEST(Select, WaitsForTheFirstSourceThatBecomesReady) {
  asio::io_context context;
  Sources sources;
  sources.deadline = sources.clock.now() + 5s;

  auto job = spawn(context, sources.wait());
  run_ready(context);
  EXPECT_FALSE(*job);
  ASSERT_TRUE(sources.jobs.first.try_send(9));
  run_ready(context);
  ASSERT_TRUE(*job);
  ASSERT_EQ((**job)->index(), 0u);
  EXPECT_EQ(std::get<0>(***job), 9);

  auto deadline = spawn(context, sources.wait());
  // Stops one millisecond short of the five seconds, so the next step shows that the wait ends at
  // the deadline and not earlier.
  sources.clock.advance(4999ms, context);
  EXPECT_FALSE(*deadline);
  sources.clock.advance(1ms, context);
  ASSERT_TRUE(*deadline);
  ASSERT_EQ((**deadline)->index(), 2u);
  EXPECT_EQ(std::get<2>(***deadline), *sources.deadline);

  sources.deadline.reset();  // a passed deadline stays ready
  auto cancelled = spawn(context, sources.wait());
  run_ready(context);
  sources.cancel.cancel();
  run_ready(context);
  ASSERT_TRUE(*cancelled);
  EXPECT_EQ((**cancelled)->index(), 3u);
}

TEST(Select, EndsOfSourcesAreReadyToo) {
  asio::io_context context;
  Sources sources;
  { auto gone = std::move(sources.task.first); }
  auto dropped = spawn(context, sources.wait());
  run_ready(context);
  ASSERT_TRUE(*dropped);
  ASSERT_EQ((**dropped)->index(), 1u);
  EXPECT_EQ(std::get<1>(***dropped), unexpected(OneShotError::dropped));

  { auto gone = std::move(sources.jobs.first); }
  // Selects on the queue alone, because the task's dropped end could still be picked in its place.
  auto closed = spawn(context, select(when::received(sources.jobs.second)));
  run_ready(context);
  ASSERT_TRUE(*closed);
  EXPECT_EQ(std::get<0>(***closed), unexpected(ReceiveError::closed));
}

TEST(Select, DisabledSourcesAreNeverTaken) {
  asio::io_context context;
  VirtualClock clock;
  CancelSource cancelled;
  cancelled.cancel();
  // A null queue and an empty deadline switch their sources off, so each of the 300 rounds has to
  // take index 1.
  QueueReceiver<int>* no_queue = nullptr;
  const auto rounds = [&]() -> asio::awaitable<std::array<int, 3>> {
    std::array<int, 3> counts{};
    for (int round = 0; round < 300; ++round) {
      auto one = co_await select(when::received(no_queue), when::cancelled(cancelled.token()),
                                 when::reached(clock, std::nullopt));
      ++counts[one->index()];
    }
    co_return counts;
  };  // named, so that the captures outlive the coroutine
  auto picked = spawn(context, rounds());
  run_ready(context);
  ASSERT_TRUE(*picked);
  EXPECT_EQ(**picked, (std::array<int, 3>{0, 300, 0}));
}

// Two sources that are always ready: each must be taken about half of the time.
TEST(Select, PrefersNoneOfSeveralReadySources) {
  asio::io_context context;
  VirtualClock clock;
  CancelSource cancelled;
  cancelled.cancel();
  const auto past = clock.now() - 1s;
  const auto rounds = [&]() -> asio::awaitable<std::array<int, 2>> {
    std::array<int, 2> counts{};
    for (int round = 0; round < 2000; ++round) {
      auto one = co_await select(when::reached(clock, past), when::cancelled(cancelled.token()));
      ++counts[one->index()];
    }
    co_return counts;
  };  // named, so that the captures outlive the coroutine
  auto picked = spawn(context, rounds());
  run_ready(context);
  ASSERT_TRUE(*picked);
  // Expected 1000 each; 700 is more than 13 standard deviations away.
  EXPECT_GT((**picked)[0], 700);
  // With 2000 even picks the standard deviation is the root of 2000 * 0.25, about 22.4, and 300 /
  // 22.4 is about 13.4.
  EXPECT_GT((**picked)[1], 700);
}

TEST(Select, TakesFromBusyQueuesFairlyAndLosesNothing) {
  asio::io_context context;
  // The capacity equals the number of values, so the whole load fits before anyone receives.
  auto [first_sender, first] = make_queue<int>(1000);
  auto [second_sender, second] = make_queue<int>(1000);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(first_sender.try_send(i));
    ASSERT_TRUE(second_sender.try_send(i));
  }
  const auto rounds = [&]() -> asio::awaitable<std::array<int, 2>> {
    std::array<int, 2> counts{};
    std::array<int, 2> next{};
    // Fewer than 1000 values are gone before each round, so each queue still holds at least one
    // and both sources are ready throughout.
    for (int round = 0; round < 1000; ++round) {
      auto one = co_await select(when::received(first), when::received(second));
      const std::size_t index = one->index();
      const int value = index == 0 ? *std::get<0>(*one) : *std::get<1>(*one);
      // A value taken from the queue that was not picked would show here as a gap.
      EXPECT_EQ(value, next[index]++);
      ++counts[index];
    }
    co_return counts;
  };  // named, so that the captures outlive the coroutine
  auto picked = spawn(context, rounds());
  run_ready(context);
  ASSERT_TRUE(*picked);
  const auto counts = **picked;
  // Expected are 500 each with a standard deviation of about 15.8, so 350 lies more than nine of
  // them below.
  EXPECT_GT(counts[0], 350);
  EXPECT_GT(counts[1], 350);
  // What was not taken is still queued, in order.
  for (int i = counts[0]; i < 1000; ++i) EXPECT_EQ(first.try_receive(), i);
  for (int i = counts[1]; i < 1000; ++i) EXPECT_EQ(second.try_receive(), i);
}

TEST(Select, AsioCancellationEndsIt) {
  asio::io_context context;
  VirtualClock clock;
  asio::cancellation_signal signal;
  CancelToken never;
  auto picked =
      spawn(context, select(when::cancelled(never), when::reached(clock, std::nullopt)), signal);
  run_ready(context);
  EXPECT_FALSE(*picked);
  signal.emit(asio::cancellation_type::terminal);
  run_ready(context);
  ASSERT_TRUE(*picked);
  // This cancellation fails the select as a whole, unlike a cancelled token, which is a source and
  // gives an index.
  EXPECT_EQ(**picked, unexpected(Cancelled{}));
}

// The owner's shape on the core's run time: a loop on two worker threads that selects over its job
// queue and the end of a task, while other threads send jobs and finish the task.
asio::awaitable<int> serve(QueueReceiver<int>& jobs, OneShotReceiver<int>& task, int& task_result) {
  int handled = 0;
  // A one-shot whose value was taken answers dropped from then on and would stay ready. Clearing
  // this flag passes null for the task in later rounds, which switches that source off.
  bool task_running = true;
  for (;;) {
    auto picked =
        co_await select(when::received(jobs), when::settled(task_running ? &task : nullptr));
    // No count of jobs is negative, so -1 marks a select that failed.
    if (!picked) co_return -1;
    if (picked->index() == 1) {
      task_running = false;
      task_result = std::get<1>(*picked).value_or(-1);
      continue;
    }
    // The queue reports closed only when it is empty, so no job is left behind.
    if (!std::get<0>(*picked)) co_return handled;  // every sender is gone
    ++handled;
  }
}

TEST(Select, OwnerLoopOnTwoWorkerThreadsLosesNothing) {
  constexpr int producers = 3;
  constexpr int per_producer = 3'000;
  asio::io_context context(2);
  auto [jobs_sender, jobs] = make_queue<int>(32);
  auto [task_done, task] = make_one_shot<int>();
  int task_result = 0;
  // Spawned before the workers start, because run() returns at once when there is no work.
  auto handled = spawn(context, serve(jobs, task, task_result));
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&context] { context.run(); });
  std::vector<std::thread> senders;
  for (int p = 0; p < producers; ++p) {
    // Each thread owns a copy of the sender, so the queue cannot close while one of them still has
    // jobs to send.
    senders.emplace_back([sender = jobs_sender, p] {
      for (int i = 0; i < per_producer; ++i) {
        while (!sender.try_send(p * per_producer + i)) std::this_thread::yield();
      }
    });
  }
  // jobs_sender is still alive here, so the result is sent before serve can see the queue close.
  std::thread([done = std::move(task_done)]() mutable { done.send(99); }).join();
  { auto gone = std::move(jobs_sender); }
  for (auto& sender : senders) sender.join();
  // run() returns once serve has ended. The results are read after these joins, when no worker can
  // still write task_result.
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(*handled, producers * per_producer);
  EXPECT_EQ(task_result, 99);
}

}  // namespace
}  // namespace qv::base
