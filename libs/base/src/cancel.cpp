/*
 * Carries a cancellation from a source to those that ask for it or wait for it. The state's mutex
 * guards the flag, and a token without a state counts as never cancelled.
 */
#include "qv/base/cancel.hpp"

namespace qv::base {

bool CancelToken::is_cancelled() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

// Hands over a copy of the token, so the coroutine does not depend on this object staying alive.
asio::awaitable<void> CancelToken::cancelled() const {
  return wait_cancelled(*this);
}

asio::awaitable<void> CancelToken::wait_cancelled(CancelToken token) {
  if (!token.state_) {  // never cancelled: only asio's cancellation ends this wait
    const auto wakeup = detail::Wakeup::make();
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (!detail::asio_cancelled(state)) (void)co_await wakeup->wait();
    co_return;
  }
  (void)co_await detail::await_branch(when::cancelled(token));
}

CancelSource::CancelSource() : state_(std::make_shared<detail::CancelState>()) {}

void CancelSource::cancel() {
  std::lock_guard lock(state_->mutex);
  // Later calls return here, so the waiters are notified a single time.
  if (state_->cancelled) return;
  state_->cancelled = true;
  state_->waiting.notify_all();
}

bool CancelSource::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

}  // namespace qv::base
