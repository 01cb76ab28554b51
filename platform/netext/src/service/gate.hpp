#pragma once

// The way back onto the service's thread for callbacks that come from other threads
// (provider completions, TunnelSystem calls, alarms). Once the service closes the gate,
// nothing more is posted, so no callback reaches an executor that is being torn down.

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <memory>
#include <mutex>
#include <utility>

namespace qv::netext {

class Gate {
 public:
  explicit Gate(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Runs `fn` on the service's thread later, unless the gate is closed; thread-safe.
  template <class Fn>
  bool post(Fn&& fn) {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    asio::post(executor_, std::forward<Fn>(fn));
    return true;
  }

  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
  bool open_ = true;
  asio::any_io_executor executor_;
};

}  // namespace qv::netext
