#pragma once

#include <asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "qv/base/clock.hpp"

namespace qv::base {

// A clock for tests: time stands still until the test advances it. Advancing fires the alarms
// that fall due in deadline order (equal deadlines in the order they were started), with now()
// reading each alarm's deadline while it fires, so a coroutine sleeping on this clock resumes when
// the test has moved time to its deadline, and not before.
//
// The wall clock moves with the monotonic time and can also jump (set_unix_seconds).
// now(), unix_seconds() and start_alarm() are thread-safe; advance() is called by the test from
// one thread, never from an alarm callback. Alarms may outlive the clock. A coroutine that sleeps
// counts as work of its io_context, so tests run the context with poll(), not run().
class VirtualClock final : public Clock, public WallClock {
 public:
  explicit VirtualClock(std::int64_t unix_seconds = 1'700'000'000);

  Instant now() const override;
  std::uint64_t unix_seconds() const override;
  // Moves with the monotonic time to the nanosecond.
  double unix_millis() const override;
  Alarm start_alarm(Instant deadline, const asio::any_io_executor& executor,
                    std::move_only_function<void()> on_due) override;

  // Moves time forward by `by` (a negative amount counts as zero), firing due alarms. Their
  // callbacks only post resumptions; the test runs them afterwards (e.g. io_context::poll).
  void advance(Duration by);

  // The same, and runs `context` until it has no ready handler before time moves on and at the
  // end, so that coroutines woken by one alarm can start further alarms that fall within the same
  // advance (a periodic tick fires at each of its periods). `context` runs on the calling thread
  // and nowhere else.
  void advance(Duration by, asio::io_context& context);

  // Sets the wall clock; later advances move it on from there. May be before 1970.
  void set_unix_seconds(std::int64_t unix_seconds);

  // The deadline of the earliest pending alarm.
  std::optional<Instant> next_deadline() const;

 private:
  struct State;
  bool fire_next(Instant limit);

  std::shared_ptr<State> state_;
};

}  // namespace qv::base
