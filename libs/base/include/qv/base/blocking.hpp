#pragma once

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include "qv/base/detail/await_branch.hpp"
#include "qv/base/result.hpp"

namespace qv::base {

// `threw`: the work ended with an exception (an internal fault: work reports its errors as values).
// `cancelled`: asio cancelled the wait; the work runs on and its result is dropped.
enum class BlockingError { threw, cancelled };

namespace detail {

template <class R>
struct BlockingState {
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  std::mutex mutex;
  bool done = false;
  std::optional<Value> value;  // empty when done: the work threw
  WaitList waiting;
};

template <class R>
class BlockingBranch {
 public:
  using Output = Result<R, BlockingError>;

  explicit BlockingBranch(std::shared_ptr<BlockingState<R>> state) : state_(std::move(state)) {}

  bool enabled() const { return true; }
  std::optional<Output> poll() {
    std::lock_guard lock(state_->mutex);
    if (!state_->done) return std::nullopt;
    if (!state_->value) return Output(unexpected(BlockingError::threw));
    if constexpr (std::is_void_v<R>) {
      return std::optional<Output>(std::in_place);
    } else {
      return Output(std::move(*state_->value));
    }
  }
  void watch(const std::shared_ptr<Wakeup>& wakeup, const asio::any_io_executor&) {
    std::lock_guard lock(state_->mutex);
    state_->waiting.add(wakeup);
  }
  void unwatch(const std::shared_ptr<Wakeup>& wakeup) {
    std::lock_guard lock(state_->mutex);
    state_->waiting.remove(wakeup.get());
  }

 private:
  std::shared_ptr<BlockingState<R>> state_;
};

}  // namespace detail

// Runs `work()` on `pool` (work that may block: file and keychain access, name lookups, closing an
// engine) and resumes the calling coroutine on its own executor with the result. `work` owns what
// it uses or refers to what outlives it: after a cancelled wait it runs on, and it may outlive the
// caller's context.
template <class Work>
asio::awaitable<Result<std::invoke_result_t<Work&>, BlockingError>> run_blocking(
    asio::thread_pool& pool, Work work) {
  using R = std::invoke_result_t<Work&>;
  auto state = std::make_shared<detail::BlockingState<R>>();
  asio::post(pool, [state, work = std::move(work)]() mutable {
    std::optional<typename detail::BlockingState<R>::Value> value;
    try {
      if constexpr (std::is_void_v<R>) {
        work();
        value.emplace();
      } else {
        value.emplace(work());
      }
    } catch (...) {
      value.reset();
    }
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->value = std::move(value);
    state->waiting.notify_all();
  });
  auto outcome = co_await detail::await_branch(detail::BlockingBranch<R>(state));
  if (!outcome) co_return unexpected(BlockingError::cancelled);
  co_return std::move(*outcome);
}

}  // namespace qv::base
