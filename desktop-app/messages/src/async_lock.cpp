/*
 * Lets coroutines take turns without blocking a thread: a free lock is taken at once, and
 * otherwise the coroutine waits in a first-in, first-out queue that release() serves.
 */
#include "qv/messages/async_lock.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace qv::messages {

asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
  auto initiate = [this](auto handler) {
    auto executor = asio::get_associated_executor(handler);
    std::unique_lock lock(mutex_);
    if (!held_) {
      held_ = true;
      lock.unlock();
      asio::post(executor, std::move(handler));
      return;
    }
    // held_ stays true while the queue is served, so the woken coroutine already owns the lock
    // when its Guard is made.
    waiters_.emplace_back([handler = std::move(handler), executor]() mutable {
      asio::post(executor, std::move(handler));
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate,
                                                                       asio::use_awaitable);
  co_return Guard(this);
}

void AsyncLock::release() {
  std::unique_lock lock(mutex_);
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  // The lock passes to the first waiter without being free in between.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  next();
}

}  // namespace qv::messages
