#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace qv::base {

// A pending alarm of a Clock; dropping it cancels the alarm. The alarm's callback may still run
// once after the drop when it was already due (callers treat it as a spurious wake-up).
class Alarm {
 public:
  class Impl {
   public:
    virtual ~Impl() = default;
  };

  Alarm() = default;
  explicit Alarm(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::unique_ptr<Impl> impl_;
};

// The monotonic clock of a component, and the source of its alarms. Instants only measure
// intervals. The real clock is SteadyClock; tests use VirtualClock, whose time only moves when the
// test advances it. A clock is shared by reference and outlives every wait on it.
// Thread-safe.
class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using Instant = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  virtual Instant now() const = 0;

  // Calls `on_due` once, from any thread, when now() has reached `deadline` (at once when it
  // already has), unless the alarm is dropped first. `on_due` must be quick and must not block;
  // the waits of this library only post a resumption. `executor` is where a real timer runs.
  virtual Alarm start_alarm(Instant deadline, const asio::any_io_executor& executor,
                            std::move_only_function<void()> on_due) = 0;
};

// Wall-clock time that leaves a component: whole seconds since 1970-01-01 00:00 UTC, 0 when the
// clock reads an earlier time. Thread-safe.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::uint64_t unix_seconds() const = 0;
  // Milliseconds since 1970 with a fraction, 0 before 1970; whole seconds unless a clock keeps
  // finer time.
  virtual double unix_millis() const { return static_cast<double>(unix_seconds()) * 1000.0; }
};

// std::chrono::steady_clock with asio::steady_timer alarms.
class SteadyClock final : public Clock {
 public:
  Instant now() const override;
  Alarm start_alarm(Instant deadline, const asio::any_io_executor& executor,
                    std::move_only_function<void()> on_due) override;
};

// std::chrono::system_clock.
class SystemWallClock final : public WallClock {
 public:
  std::uint64_t unix_seconds() const override;
  double unix_millis() const override;
};

}  // namespace qv::base
