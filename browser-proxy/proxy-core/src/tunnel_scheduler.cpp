/*
 * Limits how many tunnels are open at once and queues sessions that find no free slot. acquire()
 * takes a slot or waits until release() hands one over, the wait runs out, or cancelAll() ends it.
 * While sessions wait, idle tunnels that markIdle() reported are closed to make room, and their
 * own release() then passes the slot on. The queue and the session sets change only on one strand,
 * so steps without a suspension need no lock. Each granted slot is to be given back by one
 * release().
 */
#include "qv/browser_proxy_core/tunnel_scheduler.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <tuple>
#include <vector>

namespace qv::browser_proxy_core {

std::shared_ptr<TunnelScheduler> TunnelScheduler::create(const asio::any_io_executor& executor,
                                                         base::Clock& clock, Config config) {
  // Shared ownership is required: the members call shared_from_this() and weak_from_this().
  return std::make_shared<TunnelScheduler>(executor, clock, config);
}

TunnelScheduler::TunnelScheduler(const asio::any_io_executor& executor, base::Clock& clock,
                                 Config config)
    : strand_(asio::make_strand(executor)), clock_(clock), config_(config) {}

template <class T>
asio::awaitable<T> TunnelScheduler::on_strand(asio::awaitable<T> op) {
  auto spawned = asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

asio::awaitable<Result<void, TunnelScheduler::Failure>> TunnelScheduler::acquire(
    std::uint64_t session) {
  auto entering = on_strand(enter(session));
  auto entered = co_await std::move(entering);
  // The three answers of enter() are a failure, an immediate slot when neither field is set, and a
  // receiver to wait on.
  if (entered.failure) co_return unexpected(*entered.failure);
  if (!entered.wait) co_return Outcome{};
  auto receiving = entered.wait->receive();
  auto resumed = co_await std::move(receiving);
  // Asio cancelled the wait, or the scheduler went away: either way no slot came. A slot handed
  // to a waiter that stopped waiting goes to the next one (release_here).
  if (!resumed) co_return unexpected(Failure::cancelled);
  co_return std::move(*resumed);
}

asio::awaitable<TunnelScheduler::Entered> TunnelScheduler::enter(std::uint64_t session) {
  // A new session cannot overtake the queue here: release_here() hands a slot straight to a
  // waiter, so the count falls below the ceiling only when nobody waits.
  if (active_.load() < config_.ceiling) {
    active_.fetch_add(1);
    holders_.insert(session);
    co_return Entered{};
  }
  // A negative maxQueue counts as 0, meaning no waiting at all; cast directly it would become a
  // huge limit.
  if (waiters_.size() >= static_cast<std::size_t>(std::max(config_.maxQueue, 0))) {
    co_return Entered{Failure::queueFull, std::nullopt};
  }
  const auto id = nextWaiter_++;
  auto [sender, receiver] = base::make_one_shot<Outcome>();
  // The alarm holds only a weak pointer, so a pending wait does not keep the scheduler alive. Its
  // handler posts to the strand, so expire() cannot run before the waiter below is in the queue.
  auto expiry = clock_.start_alarm(clock_.now() + config_.maxWait, strand_,
                                   [weak = weak_from_this(), id, strand = strand_] {
                                     asio::post(strand, [weak, id] {
                                       if (auto self = weak.lock()) self->expire(id);
                                     });
                                   });
  waiters_.push_back(Waiter{id, session, std::move(sender), std::move(expiry)});
  update_queued();
  // Must follow the push, because evictIdle() compares the closes under way with the number of
  // waiters, this one included.
  evictIdle();
  co_return Entered{std::nullopt, std::move(receiver)};
}

asio::awaitable<void> TunnelScheduler::release(std::uint64_t session) {
  auto self = shared_from_this();
  auto releasing =
      on_strand([](std::shared_ptr<TunnelScheduler> me, std::uint64_t s) -> asio::awaitable<void> {
        me->release_here(s);
        co_return;
      }(self, session));
  co_await std::move(releasing);
}

void TunnelScheduler::release_here(std::uint64_t session) {
  holders_.erase(session);
  idle_.erase(session);
  evicted_.erase(session);
  while (!waiters_.empty() && config_.ceiling >= active_.load()) {
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    update_queued();
    // A slot handed over leaves the count alone. With a ceiling of 2 and both in use, a release
    // with one waiter keeps the count at 2, and without a waiter it falls to 1.
    if (waiter.resume.send(Outcome{})) {
      holders_.insert(waiter.session);
      return;
    }
    // Its caller stopped waiting; the slot goes to the next one.
    evicted_.erase(waiter.session);
    idle_.erase(waiter.session);
  }
  if (active_.load() > 0) active_.fetch_sub(1);
}

asio::awaitable<void> TunnelScheduler::markIdle(std::uint64_t session,
                                                std::function<void()> close) {
  auto self = shared_from_this();
  auto marking = on_strand([](std::shared_ptr<TunnelScheduler> me, std::uint64_t s,
                              std::function<void()> action) -> asio::awaitable<void> {
    // A session without a slot has nothing to give to a waiter.
    if (!me->holders_.contains(s)) co_return;
    // A session already marked idle keeps its first time and close action, so repeated calls do
    // not make it look younger. The action must not be empty, as evictIdle() calls it unchecked.
    me->idle_.try_emplace(s, Idle{me->clock_.now(), std::move(action)});
    if (!me->waiters_.empty()) me->evictIdle();
  }(self, session, std::move(close)));
  co_await std::move(marking);
}

asio::awaitable<void> TunnelScheduler::markActive(std::uint64_t session) {
  auto self = shared_from_this();
  auto marking =
      on_strand([](std::shared_ptr<TunnelScheduler> me, std::uint64_t s) -> asio::awaitable<void> {
        me->idle_.erase(s);
        co_return;
      }(self, session));
  co_await std::move(marking);
}

asio::awaitable<void> TunnelScheduler::cancelAll() {
  auto self = shared_from_this();
  auto cancelling = on_strand([](std::shared_ptr<TunnelScheduler> me) -> asio::awaitable<void> {
    // The queue is emptied before any waiter is told, so no failed waiter can still be found in
    // it. Sessions that hold slots are not touched.
    auto taken = std::move(me->waiters_);
    me->waiters_.clear();
    me->update_queued();
    for (auto& waiter : taken) me->fail(waiter, Failure::cancelled);
    co_return;
  }(self));
  co_await std::move(cancelling);
}

void TunnelScheduler::expire(std::uint64_t waiter) {
  const auto found =
      std::ranges::find_if(waiters_, [&](const Waiter& w) { return w.id == waiter; });
  // The waiter may have got its slot or been cancelled between the alarm and this call; then
  // nothing is left to do.
  if (found == waiters_.end()) return;
  auto taken = std::move(*found);
  waiters_.erase(found);
  update_queued();
  fail(taken, Failure::timedOut);
}

void TunnelScheduler::fail(Waiter& waiter, Failure failure) {
  // A session that ends without a slot no longer counts as a close under way.
  evicted_.erase(waiter.session);
  idle_.erase(waiter.session);
  waiter.resume.send(unexpected(failure));
}

void TunnelScheduler::evictIdle() {
  // Each eviction whose release is still to come will already serve one waiter, so only the
  // difference is closed. With 3 waiters, 1 close under way and 4 sessions idle long enough, the 2
  // oldest go.
  if (evicted_.size() >= waiters_.size()) return;
  const auto need = waiters_.size() - evicted_.size();
  const auto cutoff = clock_.now() - config_.idleEviction;
  std::vector<std::pair<std::uint64_t, base::Clock::Instant>> candidates;
  for (const auto& [session, entry] : idle_) {
    if (entry.since <= cutoff) candidates.emplace_back(session, entry.since);
  }
  // Oldest first; equal times in id order.
  std::ranges::sort(candidates, [](const auto& a, const auto& b) {
    return std::tie(a.second, a.first) < std::tie(b.second, b.first);
  });
  if (candidates.size() > need) candidates.resize(need);
  for (const auto& candidate : candidates) {
    // The session leaves idle_ and enters evicted_ before its close action runs, so the books are
    // right by then. The extracted node keeps the action alive during the call.
    auto entry = idle_.extract(candidate.first);
    evicted_.insert(candidate.first);
    entry.mapped().close();
  }
}

}  // namespace qv::browser_proxy_core
