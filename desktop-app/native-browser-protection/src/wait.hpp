#pragma once

// Bounded waits of a blocked caller on a clock (a virtual one in tests): a counting semaphore
// and a one-time answer of an asynchronous request.

#include <asio/any_io_executor.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "qv/base/clock.hpp"

namespace qv::native_browser_protection {

// Where the waits' alarms run, and on what clock.
struct WaitClock {
  base::Clock* clock = nullptr;
  asio::any_io_executor executor{};
};

// Always held by a shared_ptr (a late alarm may outlive the wait).
class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  void signal() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }

  // Takes one signal, waiting at most `limit`; false when none came in time.
  bool wait(const WaitClock& on, base::Clock::Duration limit) {
    auto expired = std::make_shared<bool>(false);
    base::Alarm alarm = on.clock->start_alarm(on.clock->now() + limit, on.executor,
                                              [self = shared_from_this(), expired] {
                                                {
                                                  std::lock_guard lock(self->mutex_);
                                                  *expired = true;
                                                }
                                                self->changed_.notify_all();
                                              });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ > 0 || *expired; });
    if (count_ == 0) return false;
    --count_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Submits a request whose completion may be called once, from any thread, or never; the
// answer, or none when it did not come within `limit` (a later one is dropped).
template <class T>
std::optional<T> ask(const WaitClock& on, base::Clock::Duration limit,
                     const std::function<void(std::function<void(T)>)>& submit) {
  struct Slot {
    std::mutex mutex;
    std::optional<T> value;
    std::shared_ptr<Semaphore> done = std::make_shared<Semaphore>();
  };
  auto slot = std::make_shared<Slot>();
  submit([slot](T value) {
    {
      std::lock_guard lock(slot->mutex);
      if (slot->value) return;
      slot->value.emplace(std::move(value));
    }
    slot->done->signal();
  });
  if (!slot->done->wait(on, limit)) return std::nullopt;
  std::lock_guard lock(slot->mutex);
  return std::move(slot->value);
}

}  // namespace qv::native_browser_protection
