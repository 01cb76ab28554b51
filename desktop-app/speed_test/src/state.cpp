/*
 * Keeps one speed test current: the state holds the cancel handle of the latest start, and each
 * start or stop swaps the held handle out and cancels it.
 */
#include "qv/speed_test/state.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace qv::speed_test {
namespace {

asio::awaitable<void> cancellable_run(base::CancelToken token, RunContext context) {
  co_await base::until_cancelled(std::move(token), run_speed_test(std::move(context)));
}

}  // namespace

std::optional<base::CancelSource> SpeedTestState::swap(std::optional<base::CancelSource> handle) {
  std::lock_guard lock(speed_test_lock_);
  // The caller gets the old handle back and cancels it after the lock is released.
  std::swap(handle, handle_);
  return handle;
}

void start_speed_test(SpeedTestState& state, const asio::any_io_executor& executor,
                      RunContext context) {
  stop_speed_test(state);
  base::CancelSource handle;
  // The token is taken first, because the handle itself moves into the state below.
  auto token = handle.token();
  // A start that raced this one has its handle swapped out here and is cancelled.
  if (auto replaced = state.swap(std::move(handle))) replaced->cancel();
  asio::co_spawn(executor, cancellable_run(std::move(token), std::move(context)), asio::detached);
}

void stop_speed_test(SpeedTestState& state) {
  if (auto handle = state.swap(std::nullopt)) handle->cancel();
}

}  // namespace qv::speed_test
