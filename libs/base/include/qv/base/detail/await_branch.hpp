#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>
#include <optional>

#include "qv/base/detail/wakeup.hpp"

namespace qv::base::detail {

// A branch is what select() and the single waits of this library watch: one source and how to
// take its next outcome.
//
//   using Output = ...;                    // what the branch gives when it is taken
//   bool enabled() const;                  // a disabled branch is never looked at
//   std::optional<Output> poll();          // takes the outcome only when the source is ready
//   void watch(const std::shared_ptr<Wakeup>&, const asio::any_io_executor&);
//                                          // notify the wakeup when the source may have changed
//   void unwatch(const std::shared_ptr<Wakeup>&);
//
// Branches refer to their sources; the sources outlive the wait.

// Whether asio has cancelled the coroutine whose state this is. Callers read
// `co_await asio::this_coro::cancellation_state` before they wait: awaiting an awaitable in a
// cancelled coroutine would throw.
//
// g++ 12 miscompiles co_await inside a condition or a ?: (it reads uninitialised temporaries), so
// the coroutines here await only in plain statements and test the results afterwards.
inline bool asio_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// Waits for one branch; empty when asio cancelled the wait.
template <class Branch>
asio::awaitable<std::optional<typename Branch::Output>> await_branch(Branch branch) {
  if (auto ready = branch.poll()) co_return ready;
  const auto executor = co_await asio::this_coro::executor;
  const auto wakeup = Wakeup::make();
  for (;;) {
    branch.watch(wakeup, executor);
    if (auto ready = branch.poll()) {
      branch.unwatch(wakeup);
      co_return ready;
    }
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    bool woke = false;
    if (!asio_cancelled(state)) woke = co_await wakeup->wait();
    branch.unwatch(wakeup);
    if (!woke) co_return std::nullopt;
  }
}

}  // namespace qv::base::detail
