#include "qv/base/detail/wakeup.hpp"

#include <algorithm>

namespace qv::base::detail {

// Resuming a coroutine may let it run on another thread at once and drop its wakeup, so each
// function that resumes holds its own reference and touches nothing of the coroutine afterwards.

void Wakeup::notify() {
  const auto keep = shared_from_this();
  ParkedWaits* registry = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!parked_) {
      notified_ = true;
      return;
    }
    // Posted while still registered, so a shutdown of the context waits for this post.
    parked_->resume(true);
    parked_.reset();
    registry = std::exchange(registry_, nullptr);
  }
  if (registry) registry->remove(this);
}

void Wakeup::cancel() {
  const auto keep = shared_from_this();
  ParkedWaits* registry = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!parked_) {
      cancelled_ = true;
      return;
    }
    parked_->resume(false);
    parked_.reset();
    registry = std::exchange(registry_, nullptr);
  }
  registry->remove(this);
}

void Wakeup::park(std::unique_ptr<Parked> parked, ParkedWaits& registry) {
  const auto keep = shared_from_this();
  std::lock_guard lock(mutex_);
  if (notified_ || cancelled_) {
    const bool notified = notified_;
    notified_ = false;
    cancelled_ = false;
    parked->resume(notified);
    return;
  }
  parked_ = std::move(parked);
  registry_ = &registry;
  registry.add(shared_from_this());
}

void Wakeup::abandon() {
  std::unique_ptr<Parked> parked;
  {
    std::lock_guard lock(mutex_);
    parked = std::move(parked_);
    registry_ = nullptr;
  }
  // Destroying the handler destroys the coroutine, whose destructors may notify other wakeups.
  parked.reset();
}

asio::execution_context::id ParkedWaits::id;

ParkedWaits::ParkedWaits(asio::execution_context& context)
    : asio::execution_context::service(context) {}

void ParkedWaits::add(std::shared_ptr<Wakeup> wakeup) {
  std::lock_guard lock(mutex_);
  const Wakeup* key = wakeup.get();
  parked_.emplace(key, std::move(wakeup));
}

std::shared_ptr<Wakeup> ParkedWaits::remove(const Wakeup* wakeup) {
  std::lock_guard lock(mutex_);
  auto found = parked_.find(wakeup);
  if (found == parked_.end()) return nullptr;
  auto kept = std::move(found->second);
  parked_.erase(found);
  return kept;
}

void ParkedWaits::shutdown() {
  for (;;) {
    std::unordered_map<const Wakeup*, std::shared_ptr<Wakeup>> parked;
    {
      std::lock_guard lock(mutex_);
      parked.swap(parked_);
    }
    if (parked.empty()) return;
    for (auto& [key, wakeup] : parked) wakeup->abandon();
  }
}

void WaitList::remove(const Wakeup* wakeup) {
  std::erase_if(waiting_, [wakeup](const auto& waiting) { return waiting.get() == wakeup; });
}

void WaitList::notify_all() {
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& wakeup : waiting) wakeup->notify();
}

}  // namespace qv::base::detail
