/*
 * Keeps simulated time and the pending alarms in one state behind a mutex. Starting an alarm
 * either runs its callback at once or files it in a map sorted by deadline; advancing takes
 * entries off the front, moves the time to each deadline and calls them with the mutex released.
 * Wall time is an offset plus the same simulated time, so the two move together. Alarm handles
 * refer to the state weakly and remove their entry when destroyed.
 */
#include "virtual_clock.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace qv::base {

struct VirtualClock::State {
  using Key = std::pair<Instant, std::uint64_t>;  // deadline, then start order

  mutable std::mutex mutex;
  Instant now;
  std::int64_t unix_at_zero = 0;  // wall seconds when `now` read the epoch of Instant
  std::uint64_t next_order = 0;
  std::map<Key, std::move_only_function<void()>> alarms;

  std::int64_t elapsed_seconds() const {
    return std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  }
};

namespace {

class VirtualAlarm final : public Alarm::Impl {
 public:
  explicit VirtualAlarm(std::move_only_function<void()> cancel) : cancel_(std::move(cancel)) {}
  ~VirtualAlarm() override { cancel_(); }

 private:
  std::move_only_function<void()> cancel_;
};

}  // namespace

VirtualClock::VirtualClock(std::int64_t unix_seconds) : state_(std::make_shared<State>()) {
  // Start well past the epoch of Instant so that tests may look back from now().
  state_->now = Instant{} + std::chrono::hours(1000);
  set_unix_seconds(unix_seconds);
}

Clock::Instant VirtualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

std::uint64_t VirtualClock::unix_seconds() const {
  std::lock_guard lock(state_->mutex);
  const std::int64_t seconds = state_->unix_at_zero + state_->elapsed_seconds();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

double VirtualClock::unix_millis() const {
  std::lock_guard lock(state_->mutex);
  const std::chrono::duration<double, std::milli> elapsed = state_->now.time_since_epoch();
  const double millis = static_cast<double>(state_->unix_at_zero) * 1000.0 + elapsed.count();
  return millis < 0 ? 0.0 : millis;
}

void VirtualClock::set_unix_seconds(std::int64_t unix_seconds) {
  std::lock_guard lock(state_->mutex);
  // Stores the offset that makes the present moment read `unix_seconds`. At construction 1000
  // hours have elapsed, so 1'700'000'000 - 3'600'000 stores 1'696'400'000, and adding the elapsed
  // seconds gives the argument back.
  state_->unix_at_zero = unix_seconds - state_->elapsed_seconds();
}

Alarm VirtualClock::start_alarm(Instant deadline, const asio::any_io_executor&,
                                std::move_only_function<void()> on_due) {
  State::Key key;
  bool due = true;
  {
    std::lock_guard lock(state_->mutex);
    if (deadline > state_->now) {
      due = false;
      // The growing order number keeps keys unique, so alarms with equal deadlines coexist and
      // fire in start order.
      key = {deadline, state_->next_order++};
      state_->alarms.emplace(key, std::move(on_due));
    }
  }
  // A deadline equal to now() counts as due. `on_due` was not moved from in this case, and it may
  // call back into the clock because the mutex is free.
  if (due) {  // fired outside the lock
    on_due();
    return Alarm();
  }
  return Alarm(std::make_unique<VirtualAlarm>([weak = std::weak_ptr<State>(state_), key] {
    if (auto state = weak.lock()) {
      // Declared before the lock so that it is destroyed after the unlock: destroying what the
      // callback captured may then reach this clock without deadlock.
      std::move_only_function<void()> dropped;
      std::lock_guard lock(state->mutex);
      auto found = state->alarms.find(key);
      // The alarm has already fired, so there is nothing left to cancel.
      if (found == state->alarms.end()) return;
      dropped = std::move(found->second);
      state->alarms.erase(found);
    }
  }));
}

std::optional<Clock::Instant> VirtualClock::next_deadline() const {
  std::lock_guard lock(state_->mutex);
  if (state_->alarms.empty()) return std::nullopt;
  return state_->alarms.begin()->first.first;
}

bool VirtualClock::fire_next(Instant limit) {
  std::move_only_function<void()> on_due;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->alarms.empty() || state_->alarms.begin()->first.first > limit) return false;
    // Taking the entry out before the call means that cancelling the alarm from its own callback
    // finds nothing to erase.
    auto node = state_->alarms.extract(state_->alarms.begin());
    state_->now = std::max(state_->now, node.key().first);
    on_due = std::move(node.mapped());
  }
  on_due();
  return true;
}

void VirtualClock::advance(Duration by) {
  // The target is fixed before the loop, so an alarm that a callback starts at or before it still
  // fires in this advance.
  const Instant target = now() + std::max(by, Duration::zero());
  while (fire_next(target)) {
  }
  std::lock_guard lock(state_->mutex);
  state_->now = std::max(state_->now, target);
}

void VirtualClock::advance(Duration by, asio::io_context& context) {
  const auto run_ready = [&context] {
    context.restart();
    context.poll();
  };
  const Instant target = now() + std::max(by, Duration::zero());
  // Handlers that are already ready run first, so that the alarms they start count from the old
  // time and can fall within this advance.
  run_ready();
  while (fire_next(target)) run_ready();
  {
    std::lock_guard lock(state_->mutex);
    state_->now = std::max(state_->now, target);
  }
  run_ready();
}

}  // namespace qv::base
