#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "qv/base/detail/await_branch.hpp"
#include "qv/base/result.hpp"

// A one-shot channel: one value (or, for T = void, one signal) from one sender to one receiver.
//
// The receiver learns whether the value came or the sender was dropped without sending. The sender
// learns whether the receiver was still there. Both ends are move-only and may live on different
// threads; the receiver belongs to one coroutine at a time.

namespace qv::base {

// `empty` only from try_receive; `cancelled` only through asio's cancellation.
enum class OneShotError { empty, dropped, cancelled };

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;
template <class T>
class OneShotBranch;

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot();

namespace detail {
template <class T>
using OneShotValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<OneShotValue<T>> value;
  bool sender_alive = true;  // false once sent or dropped
  bool receiver_alive = true;
  WaitList receiving;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { release(); }

  // Delivers the value; false when the receiver is gone (the value is then dropped before this
  // returns). A sender sends once; it is spent afterwards.
  bool send(detail::OneShotValue<T> value) requires(!std::is_void_v<T>) {
    return deliver(std::move(value));
  }
  bool send() requires(std::is_void_v<T>) { return deliver(std::monostate{}); }

  // True when the receiver is gone (or this sender is spent), so a send would be dropped.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot<T>();
  using State = detail::OneShotState<T>;

  explicit OneShotSender(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool deliver(detail::OneShotValue<T> value) {
    auto state = std::move(state_);
    if (!state) return false;
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    if (!state->receiver_alive) return false;
    state->value.emplace(std::move(value));
    state->receiving.notify_all();
    return true;
  }

  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->receiving.notify_all();
  }

  std::shared_ptr<State> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { release(); }

  // The value; `empty` while it may still come; `dropped` when the sender went away without
  // sending, and also after the value has been taken.
  Result<T, OneShotError> try_receive() {
    std::optional<detail::OneShotValue<T>> taken;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->value) {
        return unexpected(state_->sender_alive ? OneShotError::empty : OneShotError::dropped);
      }
      taken = std::move(state_->value);
      state_->value.reset();
    }
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*taken);
    }
  }

  // Waits for the value or the sender's drop. The receiver outlives the wait.
  asio::awaitable<Result<T, OneShotError>> receive();

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot<T>();
  friend class OneShotBranch<T>;
  using State = detail::OneShotState<T>;

  explicit OneShotReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    std::optional<detail::OneShotValue<T>> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped = std::move(state_->value);
      state_->value.reset();
    }
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

// A select() branch that is ready when the value came or the sender was dropped.
template <class T>
class OneShotBranch {
 public:
  using Output = Result<T, OneShotError>;

  OneShotBranch(OneShotReceiver<T>* receiver) : receiver_(receiver) {}

  bool enabled() const { return receiver_ != nullptr; }
  std::optional<Output> poll() {
    auto received = receiver_->try_receive();
    if constexpr (std::is_void_v<T>) {
      if (!received && received.error() == OneShotError::empty) return std::nullopt;
      return Output(std::move(received));
    } else {
      // The value and the error are passed on apart: g++ 12 at -O2 takes a move of the whole
      // result for a possible read of an uninitialised error.
      if (received) return Output(std::move(*received));
      const OneShotError error = received.error();
      if (error == OneShotError::empty) return std::nullopt;
      return Output(unexpected(error));
    }
  }
  void watch(const std::shared_ptr<detail::Wakeup>& wakeup, const asio::any_io_executor&) {
    detail::watch_receiving(*receiver_->state_, wakeup);
  }
  void unwatch(const std::shared_ptr<detail::Wakeup>& wakeup) {
    detail::unwatch_receiving(*receiver_->state_, wakeup);
  }

 private:
  OneShotReceiver<T>* receiver_;
};

namespace when {
// Ready when the value came or the sender was dropped; a null receiver is never watched.
template <class T>
OneShotBranch<T> settled(OneShotReceiver<T>& receiver) {
  return {&receiver};
}
template <class T>
OneShotBranch<T> settled(OneShotReceiver<T>* receiver) {
  return {receiver};
}
}  // namespace when

template <class T>
asio::awaitable<Result<T, OneShotError>> OneShotReceiver<T>::receive() {
  auto outcome = co_await detail::await_branch(when::settled(*this));
  if (!outcome) co_return unexpected(OneShotError::cancelled);
  co_return std::move(*outcome);
}

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace qv::base
