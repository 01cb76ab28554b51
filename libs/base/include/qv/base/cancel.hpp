#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "qv/base/detail/await_branch.hpp"
#include "qv/base/detail/race.hpp"
#include "qv/base/result.hpp"

namespace qv::base {

// The outcome of a wait that was cancelled, by a CancelToken or through asio's cancellation.
struct Cancelled {
  friend bool operator==(Cancelled, Cancelled) = default;
};

namespace detail {
struct CancelState {
  std::mutex mutex;
  bool cancelled = false;
  WaitList waiting;
};
}  // namespace detail

class CancelledBranch;

// The reading end of a cancellation signal. Copies share the signal. A default-constructed token
// is never cancelled. Thread-safe.
class CancelToken {
 public:
  CancelToken() = default;

  bool is_cancelled() const;

  // Completes once the signal is cancelled, or when asio cancels this wait (the caller then reads
  // is_cancelled()). The wait keeps its own copy of the token.
  asio::awaitable<void> cancelled() const;

 private:
  friend class CancelSource;
  friend class CancelledBranch;
  explicit CancelToken(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
  static asio::awaitable<void> wait_cancelled(CancelToken token);

  std::shared_ptr<detail::CancelState> state_;
};

// The cancelling end. cancel() wakes every coroutine that waits on a token of this source; it is
// final and may be called from any thread, any number of times. Dropping the source does not
// cancel. Copies share the signal.
class CancelSource {
 public:
  CancelSource();

  void cancel();
  bool is_cancelled() const;
  CancelToken token() const { return CancelToken(state_); }

 private:
  std::shared_ptr<detail::CancelState> state_;
};

// A select() branch that is ready once the token is cancelled; it gives Cancelled. It keeps a copy
// of the token. A token without a source is never watched.
class CancelledBranch {
 public:
  using Output = Cancelled;

  CancelledBranch(const CancelToken& token) : state_(token.state_) {}

  bool enabled() const { return state_ != nullptr; }
  std::optional<Output> poll() {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return Cancelled{};
    return std::nullopt;
  }
  void watch(const std::shared_ptr<detail::Wakeup>& wakeup, const asio::any_io_executor&) {
    std::lock_guard lock(state_->mutex);
    state_->waiting.add(wakeup);
  }
  void unwatch(const std::shared_ptr<detail::Wakeup>& wakeup) {
    std::lock_guard lock(state_->mutex);
    state_->waiting.remove(wakeup.get());
  }

 private:
  std::shared_ptr<detail::CancelState> state_;
};

namespace when {
// Ready once `token` is cancelled.
inline CancelledBranch cancelled(const CancelToken& token) {
  return {token};
}
}  // namespace when

// Runs `op` until it completes or `token` is cancelled, whichever comes first; a token cancelled
// at the start does not start `op`. When the token wins, `op` receives asio's cancellation and
// this completes after `op` has ended (every wait of this library, asio's sockets and timers end
// at once; blocking work is left running). An `op` that gives Result<T, Cancelled> keeps that type.
//
// `op` runs on a strand of the caller's executor. T is default-constructible (asio's co_spawn).
// An exception of `op` propagates.
template <class T>
asio::awaitable<typename detail::Flattened<T, Cancelled>::type> until_cancelled(
    CancelToken token, asio::awaitable<T> op) {
  if (token.is_cancelled()) co_return unexpected(Cancelled{});
  auto finished = co_await detail::race(std::move(op), token.cancelled());
  if (!finished) co_return unexpected(Cancelled{});
  co_return detail::flattened<T, Cancelled>(std::move(*finished));
}

}  // namespace qv::base
