#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qv::local_service {

// A one-way flag that request threads wait on so that stopping the service never waits for a
// scripted delay or hang.
class StopGate {
 public:
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    closed_signal_.notify_all();
  }

  // True when the gate closed before `wait` passed.
  bool wait_for(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return closed_signal_.wait_for(lock, wait, [&] { return closed_; });
  }

  void wait_closed() {
    std::unique_lock lock(mutex_);
    closed_signal_.wait(lock, [&] { return closed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable closed_signal_;
  bool closed_ = false;
};

}  // namespace qv::local_service
