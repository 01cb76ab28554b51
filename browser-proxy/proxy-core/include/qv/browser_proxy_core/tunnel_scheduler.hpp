#pragma once

// Limits how many relayed sessions hold a tunnel at once. Beyond the ceiling, sessions wait in a
// bounded first-come queue for a bounded time; while they wait, the tunnels idle longest are
// closed so that their slots pass on.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "qv/base/clock.hpp"
#include "qv/base/one_shot.hpp"
#include "qv/base/result.hpp"

namespace qv::browser_proxy_core {

// Single owner of its state: every operation runs on the scheduler's strand, one at a time, in
// the order it arrives; a waiting acquire() blocks nothing. Callers may be on any thread. Waits
// and instants use `clock` (the boot clock in the proxy), which outlives the scheduler.
struct TunnelSchedulerConfig {
  int ceiling = 48;
  int maxQueue = 256;
  base::Clock::Duration maxWait = std::chrono::seconds(15);
  // How long a tunnel must have been idle before it may be closed for a waiting session.
  base::Clock::Duration idleEviction{0};
};

class TunnelScheduler : public std::enable_shared_from_this<TunnelScheduler> {
 public:
  using Config = TunnelSchedulerConfig;

  enum class Failure { queueFull, timedOut, cancelled };

  static std::shared_ptr<TunnelScheduler> create(const asio::any_io_executor& executor,
                                                 base::Clock& clock, Config config = {});

  // A slot for `session`, or why none came. A session whose wait fails leaves no trace here.
  asio::awaitable<Result<void, Failure>> acquire(std::uint64_t session);
  // Gives back the slot `session` holds: to the first waiter, else to the pool.
  asio::awaitable<void> release(std::uint64_t session);
  // Only a session that holds a slot is marked; the first mark keeps its time and action.
  asio::awaitable<void> markIdle(std::uint64_t session, std::function<void()> close);
  asio::awaitable<void> markActive(std::uint64_t session);
  // Fails every waiting acquire() with `cancelled`.
  asio::awaitable<void> cancelAll();

  int ceiling() const { return config_.ceiling; }
  int active() const { return active_.load(); }
  std::size_t queued() const { return queued_.load(); }

  TunnelScheduler(const asio::any_io_executor& executor, base::Clock& clock, Config config);

 private:
  using Outcome = Result<void, Failure>;
  struct Waiter {
    std::uint64_t id;
    std::uint64_t session;
    base::OneShotSender<Outcome> resume;
    base::Alarm expiry;
  };
  struct Idle {
    base::Clock::Instant since;
    std::function<void()> close;
  };
  struct Entered {
    std::optional<Failure> failure;
    std::optional<base::OneShotReceiver<Outcome>> wait;
  };

  template <class T>
  asio::awaitable<T> on_strand(asio::awaitable<T> op);

  asio::awaitable<Entered> enter(std::uint64_t session);
  void release_here(std::uint64_t session);
  void expire(std::uint64_t waiter);
  void fail(Waiter& waiter, Failure failure);
  void evictIdle();
  void update_queued() { queued_.store(waiters_.size()); }

  asio::strand<asio::any_io_executor> strand_;
  base::Clock& clock_;
  const Config config_;
  std::atomic<int> active_{0};
  std::atomic<std::size_t> queued_{0};
  std::deque<Waiter> waiters_;
  std::uint64_t nextWaiter_ = 0;
  std::set<std::uint64_t> holders_;
  std::map<std::uint64_t, Idle> idle_;
  std::set<std::uint64_t> evicted_;
};

}  // namespace qv::browser_proxy_core
