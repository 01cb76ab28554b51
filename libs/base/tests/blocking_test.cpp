/*
 * Tests that run_blocking moves work to a thread pool and brings its outcome back to the
 * coroutine's own thread. The test thread runs the io_context, so comparing thread ids shows where
 * each part ran. Results, exceptions and cancelled waits are covered.
 */
#include "qv/base/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "spawn.hpp"

namespace qv::base {
namespace {

using testing::run_ready;
using testing::spawn;

struct Ran {
  Result<std::string, BlockingError> result;
  bool on_pool_thread = false;
  bool resumed_on_caller = false;
};

// The lambda writes to ran in this coroutine's frame, which stays alive because the coroutine is
// suspended until the work has returned.
asio::awaitable<Ran> run_on(asio::thread_pool& pool, std::thread::id caller) {
  Ran ran;
  ran.result = co_await run_blocking(pool, [&ran, caller] {
    ran.on_pool_thread = std::this_thread::get_id() != caller;
    return std::string("looked up");
  });
  ran.resumed_on_caller = std::this_thread::get_id() == caller;
  co_return ran;
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCaller) {
  asio::io_context context;
  asio::thread_pool pool(1);
  auto ran = spawn(context, run_on(pool, std::this_thread::get_id()));
  context.run();  // the wait keeps the context running until the result is back
  // Checks that the coroutine ended before its result is read.
  ASSERT_TRUE(*ran);
  EXPECT_EQ((*ran)->result, "looked up");
  EXPECT_TRUE((*ran)->on_pool_thread);
  EXPECT_TRUE((*ran)->resumed_on_caller);
}

TEST(RunBlocking, VoidWorkAndThrowingWork) {
  asio::io_context context;
  asio::thread_pool pool(1);
  std::atomic<bool> done = false;
  auto finished = spawn(context, run_blocking(pool, [&done] { done = true; }));
  // The exception must not escape from the pool thread; it comes back as an error value.
  auto threw = spawn(context, run_blocking(pool, []() -> int { throw std::runtime_error("bug"); }));
  context.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(*finished, (Result<void, BlockingError>()));
  EXPECT_EQ(*threw, unexpected(BlockingError::threw));
}

TEST(RunBlocking, CancelledWaitLeavesTheWorkRunning) {
  asio::io_context context;
  asio::thread_pool pool(1);
  // The work blocks on this promise, so the test decides when it may end and the cancel surely
  // comes first.
  std::promise<void> release;
  std::atomic<bool> finished = false;
  asio::cancellation_signal signal;
  auto result = spawn(context,
                      run_blocking(pool,
                                   [gate = release.get_future().share(), &finished] {
                                     gate.wait();
                                     finished = true;
                                     return 1;
                                   }),
                      signal);
  // Lets the coroutine hand over its work and start waiting, so that the signal has a wait to
  // cancel.
  run_ready(context);
  signal.emit(asio::cancellation_type::terminal);
  run_ready(context);
  EXPECT_EQ(*result, unexpected(BlockingError::cancelled));
  // Certain, not a matter of timing: the gate is still closed.
  EXPECT_FALSE(finished);
  // Must come before the join, which would otherwise wait for ever on the gated work. The join in
  // turn makes sure the work has written to finished before it is checked.
  release.set_value();
  pool.join();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace qv::base
