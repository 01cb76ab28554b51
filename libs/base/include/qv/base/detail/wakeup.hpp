#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv::base::detail {

class ParkedWaits;

// One coroutine's wait for a change that its sources announce with notify().
//
// Sources call notify() from any thread, usually with their own mutex held; the coroutine resumes
// through a post to its own executor, never inside notify(). A notify() that comes before wait()
// is kept and ends the next wait at once, so a waiter subscribes to its sources first, then checks
// them, then waits: no change is missed. Each wait consumes the notification that ends it; a
// notification may also be spurious (the waiter checks its sources again). wait() belongs to the
// one coroutine that owns the wakeup.
//
// Like asio's own operations, a parked wait counts as outstanding work of the coroutine's execution
// context (io_context::run() does not return while a coroutine waits here; tests that leave
// coroutines waiting use poll()), and when the context shuts down, parked coroutines are destroyed
// without being resumed.
class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  static std::shared_ptr<Wakeup> make() { return std::make_shared<Wakeup>(); }

  void notify();

  // True once notified; false when asio cancelled the wait. Callers read
  // asio::this_coro::cancellation_state before they wait: asio throws when a coroutine that is
  // already cancelled awaits, and the waits of this library report cancellation as a value.
  asio::awaitable<bool> wait();

 private:
  friend class ParkedWaits;

  struct Parked {
    virtual ~Parked() = default;
    virtual void resume(bool notified) = 0;  // posts the handler to its executor
  };

  template <class Handler>
  class ParkedHandler final : public Parked {
   public:
    explicit ParkedHandler(Handler handler)
        : handler_(std::move(handler)),
          work_(asio::prefer(asio::get_associated_executor(handler_),
                             asio::execution::outstanding_work.tracked)) {}
    void resume(bool notified) override {
      const auto executor = asio::get_associated_executor(handler_);
      asio::post(executor, [handler = std::move(handler_), notified]() mutable {
        std::move(handler)(notified);
      });
    }

   private:
    Handler handler_;
    std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                       asio::execution::outstanding_work.tracked))>
        work_;  // the posted resumption counts as work by itself
  };

  template <class Handler>
  void start(Handler handler);
  void park(std::unique_ptr<Parked> parked, ParkedWaits& registry);
  void cancel();
  void abandon();

  std::mutex mutex_;
  bool notified_ = false;
  bool cancelled_ = false;
  std::unique_ptr<Parked> parked_;
  ParkedWaits* registry_ = nullptr;
};

// The parked waits of one execution context, destroyed when the context shuts down.
class ParkedWaits final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ParkedWaits(asio::execution_context& context);

  void add(std::shared_ptr<Wakeup> wakeup);
  std::shared_ptr<Wakeup> remove(const Wakeup* wakeup);

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::unordered_map<const Wakeup*, std::shared_ptr<Wakeup>> parked_;
};

template <class Handler>
void Wakeup::start(Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this()](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto self = weak.lock()) self->cancel();
    });
  }
  auto executor = asio::get_associated_executor(handler);
  auto& registry = asio::use_service<ParkedWaits>(asio::query(executor, asio::execution::context));
  park(std::make_unique<ParkedHandler<Handler>>(std::move(handler)), registry);
}

inline asio::awaitable<bool> Wakeup::wait() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [self = shared_from_this()](auto handler) { self->start(std::move(handler)); },
      asio::use_awaitable);
}

// The wakeups subscribed to one source; guarded by that source's mutex. A notification ends every
// subscription: waiters subscribe again before each wait.
class WaitList {
 public:
  void add(std::shared_ptr<Wakeup> wakeup) { waiting_.push_back(std::move(wakeup)); }
  void remove(const Wakeup* wakeup);
  void notify_all();

 private:
  std::vector<std::shared_ptr<Wakeup>> waiting_;
};

// Subscribes `wakeup` to the receivers' list of a channel's shared state (any state with a
// `mutex` and a `receiving` WaitList), and ends that subscription.
template <class State>
void watch_receiving(State& state, const std::shared_ptr<Wakeup>& wakeup) {
  std::lock_guard lock(state.mutex);
  state.receiving.add(wakeup);
}
template <class State>
void unwatch_receiving(State& state, const std::shared_ptr<Wakeup>& wakeup) {
  std::lock_guard lock(state.mutex);
  state.receiving.remove(wakeup.get());
}

}  // namespace qv::base::detail
