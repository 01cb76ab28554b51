#pragma once

#include <asio/awaitable.hpp>
#include <cassert>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "qv/base/detail/await_branch.hpp"
#include "qv/base/result.hpp"

// A bounded or unbounded queue with many senders and one receiver.
//
// Values arrive in the order they were accepted. A sender that waits for room (send) is served in
// the order it began to wait; try_send never waits. The queue is closed for the receiver when every
// sender is gone and nothing is left in it; it is closed for senders when the receiver is gone,
// and then the values still in it and those of waiting senders are dropped at once (so that a
// one-shot reply inside a value ends whatever waits on it).
//
// Thread-safety: senders may be used from any thread (each copy by one thread at a time); the
// receiver belongs to one coroutine at a time. Waiting coroutines resume on their own executors.

namespace qv::base {

enum class TrySendError { full, closed };
enum class SendError { closed, cancelled };
enum class TryReceiveError { empty, closed };
enum class ReceiveError { closed, cancelled };

// "no available capacity" or "channel closed".
std::string_view describe(TrySendError error);

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;
template <class T>
class QueueReceiveBranch;

// `capacity` is at least 1.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity);
// A queue without a limit: try_send is refused only when closed, and send never waits.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_unbounded_queue();

namespace detail {

template <class T>
struct QueueState {
  struct PendingSend {
    enum class Outcome { waiting, delivered, closed };
    std::optional<T> value;
    std::shared_ptr<Wakeup> wakeup = Wakeup::make();
    Outcome outcome = Outcome::waiting;
  };

  explicit QueueState(std::size_t capacity) : capacity(capacity) {}

  // Moves waiting senders' values into the room that has become free. Called with `mutex` held.
  void admit_waiting() {
    while (!pending.empty() && items.size() < capacity) {
      auto send = std::move(pending.front());
      pending.pop_front();
      items.push_back(std::move(*send->value));
      send->value.reset();
      send->outcome = PendingSend::Outcome::delivered;
      send->wakeup->notify();
    }
  }

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> items;
  std::deque<std::shared_ptr<PendingSend>> pending;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitList receiving;
};

}  // namespace detail

// A sending end. Copies count as further senders.
template <class T>
class QueueSender {
 public:
  QueueSender(const QueueSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() { release(); }

  // Offers the value without waiting; on refusal the value is dropped before this returns.
  Result<void, TrySendError> try_send(T value) const {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return unexpected(TrySendError::closed);
      if (state_->items.size() < state_->capacity) {
        state_->items.push_back(std::move(value));
        state_->receiving.notify_all();
        return {};
      }
    }
    return unexpected(TrySendError::full);
  }

  // Waits for room, then enqueues. On `closed` or `cancelled` the value is dropped. The wait keeps
  // a sender of its own, so this sender may go away meanwhile.
  asio::awaitable<Result<void, SendError>> send(T value) const {
    return send_from(*this, std::move(value));
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>(std::size_t);
  using State = detail::QueueState<T>;
  using PendingSend = typename State::PendingSend;

  explicit QueueSender(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->receiving.notify_all();
  }

  static asio::awaitable<Result<void, SendError>> send_from(QueueSender self, T value) {
    std::shared_ptr<PendingSend> pending;
    {
      std::lock_guard lock(self.state_->mutex);
      if (!self.state_->receiver_alive) co_return unexpected(SendError::closed);
      if (self.state_->items.size() < self.state_->capacity) {
        self.state_->items.push_back(std::move(value));
        self.state_->receiving.notify_all();
        co_return Result<void, SendError>{};
      }
      pending = std::make_shared<PendingSend>();
      pending->value.emplace(std::move(value));
      self.state_->pending.push_back(pending);
    }
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (!detail::asio_cancelled(state)) (void)co_await pending->wakeup->wait();
    co_return self.settle(pending);
  }

  // After the wait: delivered or closed as the receiver decided, else withdrawn as cancelled.
  Result<void, SendError> settle(const std::shared_ptr<PendingSend>& pending) const {
    std::optional<T> withdrawn;
    std::lock_guard lock(state_->mutex);
    switch (pending->outcome) {
      case PendingSend::Outcome::delivered:
        return {};
      case PendingSend::Outcome::closed:
        return unexpected(SendError::closed);
      case PendingSend::Outcome::waiting:
        break;
    }
    std::erase(state_->pending, pending);
    withdrawn = std::move(pending->value);
    return unexpected(SendError::cancelled);
  }

  std::shared_ptr<State> state_;
};

// The receiving end; move-only. Dropping it closes the queue for senders.
template <class T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&& other) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~QueueReceiver() { release(); }

  // The oldest value; `empty` when none is there yet, `closed` when none will come.
  Result<T, TryReceiveError> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (!state_->items.empty()) {
      T value = std::move(state_->items.front());
      state_->items.pop_front();
      state_->admit_waiting();
      return value;
    }
    if (state_->senders == 0) return unexpected(TryReceiveError::closed);
    return unexpected(TryReceiveError::empty);
  }

  // Waits for the oldest value. `cancelled` only through asio's cancellation, which takes no value.
  // The receiver outlives the wait.
  asio::awaitable<Result<T, ReceiveError>> receive();

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>(std::size_t);
  friend class QueueReceiveBranch<T>;
  using State = detail::QueueState<T>;

  explicit QueueReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    std::deque<std::shared_ptr<typename State::PendingSend>> refused;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
      refused.swap(state_->pending);
      for (auto& send : refused) {
        send->outcome = State::PendingSend::Outcome::closed;
        send->wakeup->notify();
      }
    }
    for (auto& send : refused) send->value.reset();  // outside the lock, like `dropped`
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

// A select() branch that takes the queue's next value, or reports that the queue is closed.
template <class T>
class QueueReceiveBranch {
 public:
  using Output = Result<T, ReceiveError>;

  QueueReceiveBranch(QueueReceiver<T>* receiver) : receiver_(receiver) {}

  bool enabled() const { return receiver_ != nullptr; }
  std::optional<Output> poll() {
    auto received = receiver_->try_receive();
    if (received) return Output(std::move(*received));
    if (received.error() == TryReceiveError::closed)
      return Output(unexpected(ReceiveError::closed));
    return std::nullopt;
  }
  void watch(const std::shared_ptr<detail::Wakeup>& wakeup, const asio::any_io_executor&) {
    detail::watch_receiving(*receiver_->state_, wakeup);
  }
  void unwatch(const std::shared_ptr<detail::Wakeup>& wakeup) {
    detail::unwatch_receiving(*receiver_->state_, wakeup);
  }

 private:
  QueueReceiver<T>* receiver_;
};

namespace when {
// Ready when the queue has a value or is closed; a null receiver is never watched.
template <class T>
QueueReceiveBranch<T> received(QueueReceiver<T>& receiver) {
  return {&receiver};
}
template <class T>
QueueReceiveBranch<T> received(QueueReceiver<T>* receiver) {
  return {receiver};
}
}  // namespace when

template <class T>
asio::awaitable<Result<T, ReceiveError>> QueueReceiver<T>::receive() {
  auto outcome = co_await detail::await_branch(when::received(*this));
  if (!outcome) co_return unexpected(ReceiveError::cancelled);
  co_return std::move(*outcome);
}

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
  assert(capacity > 0);
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_unbounded_queue() {
  return make_queue<T>(std::numeric_limits<std::size_t>::max());  // no deque holds that many
}

}  // namespace qv::base
