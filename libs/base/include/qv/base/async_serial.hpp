#pragma once

// An asynchronous lock that hands itself on in the order it was asked for. A task holds its
// Turn for a whole operation, waits included; dropping the Turn passes it to the next task.
// A waiter that goes away before its turn passes it on as well.
//
// Thread-safe; the Serial outlives every Turn.

#include <asio/awaitable.hpp>
#include <deque>
#include <mutex>
#include <utility>

#include "qv/base/one_shot.hpp"

namespace qv::base {

class Serial {
 public:
  class Turn {
   public:
    Turn(Turn&& other) noexcept : serial_(std::exchange(other.serial_, nullptr)) {}
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        if (serial_) serial_->pass_on();
        serial_ = std::exchange(other.serial_, nullptr);
      }
      return *this;
    }
    ~Turn() {
      if (serial_) serial_->pass_on();
    }

   private:
    friend class Serial;
    explicit Turn(Serial* serial) : serial_(serial) {}
    Serial* serial_;
  };

  // Completes once every earlier caller's Turn is dropped.
  asio::awaitable<Turn> acquire();

 private:
  void pass_on();

  std::mutex mutex_;
  bool held_ = false;
  std::deque<base::OneShotSender<Turn>> waiting_;
};

}  // namespace qv::base
