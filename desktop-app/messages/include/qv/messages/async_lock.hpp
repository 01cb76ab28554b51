#pragma once

// An asynchronous lock with one holder at a time: waiting coroutines are served in the order
// they began to wait and resume on their own executors. Thread-safe.

#include <asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace qv::messages {

class AsyncLock {
 public:
  // Releases the lock when dropped.
  class Guard {
   public:
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_ != nullptr) lock_->release();
    }

   private:
    AsyncLock* lock_;
  };

  asio::awaitable<Guard> lock();

 private:
  void release();

  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::move_only_function<void()>> waiters_;
};

}  // namespace qv::messages
