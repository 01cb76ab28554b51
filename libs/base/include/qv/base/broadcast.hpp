#pragma once

#include <asio/awaitable.hpp>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "qv/base/detail/await_branch.hpp"
#include "qv/base/result.hpp"

// A broadcast channel that keeps the last `capacity` values.
//
// Every receiver sees every value sent after it subscribed, in order, each as its own copy.
// Sending never waits: a receiver that falls behind by more than `capacity` values gets one
// `lagged` result that counts the values it lost, and then continues with the oldest value still
// kept. A value sent while nobody subscribes is dropped. Receivers see `closed` once every sender
// is gone and they have taken what is left.
//
// Thread-safety: senders may be used from any thread (each copy by one thread at a time); a
// receiver belongs to one coroutine at a time.

namespace qv::base {

struct BroadcastError {
  // `empty` only from try_receive; `cancelled` only through asio's cancellation.
  enum class Kind { empty, lagged, closed, cancelled };
  Kind kind;
  std::uint64_t missed = 0;  // for `lagged`: how many values this receiver lost

  friend bool operator==(const BroadcastError&, const BroadcastError&) = default;
};

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;
template <class T>
class BroadcastBranch;

// `capacity` is at least 1. Receivers come from BroadcastSender::subscribe.
template <class T>
BroadcastSender<T> make_broadcast(std::size_t capacity);

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : capacity(capacity) {}

  std::uint64_t first_kept() const { return next_sequence - kept.size(); }

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> kept;               // the values numbered first_kept() .. next_sequence - 1
  std::uint64_t next_sequence = 0;  // the number of the next value sent
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitList receiving;
};
}  // namespace detail

// A sending end; copies count as further senders.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->receiving.notify_all();
  }

  // Publishes the value without waiting; gives the number of receivers it reaches (0: dropped).
  std::size_t send(T value) const {
    std::optional<T> overwritten;
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return 0;
    state_->kept.push_back(std::move(value));
    ++state_->next_sequence;
    if (state_->kept.size() > state_->capacity) {
      overwritten.emplace(std::move(state_->kept.front()));
      state_->kept.pop_front();
    }
    state_->receiving.notify_all();
    return state_->receivers;
  }

  // A receiver that sees the values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

 private:
  friend BroadcastSender<T> make_broadcast<T>(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// A receiving end; move-only.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  Result<T, BroadcastError> try_receive() {
    std::lock_guard lock(state_->mutex);
    const std::uint64_t first = state_->first_kept();
    if (next_ < first) {
      const std::uint64_t missed = first - next_;
      next_ = first;
      return unexpected(BroadcastError{BroadcastError::Kind::lagged, missed});
    }
    if (next_ < state_->next_sequence) {
      return state_->kept[static_cast<std::size_t>(next_++ - first)];
    }
    if (state_->senders == 0) return unexpected(BroadcastError{BroadcastError::Kind::closed});
    return unexpected(BroadcastError{BroadcastError::Kind::empty});
  }

  // Waits for the next value, a lag report or the close. The receiver outlives the wait.
  asio::awaitable<Result<T, BroadcastError>> receive();

 private:
  friend class BroadcastSender<T>;
  friend class BroadcastBranch<T>;

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->next_sequence;
  }

  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

// A select() branch that is ready with the next value, a lag report or the close.
template <class T>
class BroadcastBranch {
 public:
  using Output = Result<T, BroadcastError>;

  BroadcastBranch(BroadcastReceiver<T>* receiver) : receiver_(receiver) {}

  bool enabled() const { return receiver_ != nullptr; }
  std::optional<Output> poll() {
    auto received = receiver_->try_receive();
    if (!received && received.error().kind == BroadcastError::Kind::empty) return std::nullopt;
    return Output(std::move(received));
  }
  void watch(const std::shared_ptr<detail::Wakeup>& wakeup, const asio::any_io_executor&) {
    detail::watch_receiving(*receiver_->state_, wakeup);
  }
  void unwatch(const std::shared_ptr<detail::Wakeup>& wakeup) {
    detail::unwatch_receiving(*receiver_->state_, wakeup);
  }

 private:
  BroadcastReceiver<T>* receiver_;
};

namespace when {
// Ready with the next value, a lag report or the close; a null receiver is never watched.
template <class T>
BroadcastBranch<T> received(BroadcastReceiver<T>& receiver) {
  return {&receiver};
}
template <class T>
BroadcastBranch<T> received(BroadcastReceiver<T>* receiver) {
  return {receiver};
}
}  // namespace when

template <class T>
asio::awaitable<Result<T, BroadcastError>> BroadcastReceiver<T>::receive() {
  auto outcome = co_await detail::await_branch(when::received(*this));
  if (!outcome) co_return unexpected(BroadcastError{BroadcastError::Kind::cancelled});
  co_return std::move(*outcome);
}

template <class T>
BroadcastSender<T> make_broadcast(std::size_t capacity) {
  assert(capacity > 0);
  return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity));
}

}  // namespace qv::base
