/*
 * Reads time and sets alarms on Linux's CLOCK_BOOTTIME, which also counts the time the system
 * spends suspended. An alarm gives the kernel its deadline as an absolute time on the same clock
 * that now() reads, so a deadline computed from now() needs no conversion. The callback runs from
 * an asio wait on the given executor and is skipped when that wait ends with an error, as it does
 * on cancellation.
 */
#include "qv/base/boot_clock.hpp"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <optional>
#include <system_error>

namespace qv::base {
namespace {

// 1.5 s since the epoch becomes {1, 500000000}; the kernel refuses a nanosecond part of a full
// second or more.
timespec to_timespec(Clock::Instant instant) {
  const auto since = instant.time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns <= 0) return timespec{0, 1};  // 0 would disarm the timer
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// A CLOCK_BOOTTIME timerfd armed at the deadline; destroying the descriptor cancels the wait.
// When the descriptor cannot be made, the alarm fires at once (a spurious wake-up the waits of
// this library tolerate) rather than never.
class BootAlarm final : public Alarm::Impl {
 public:
  BootAlarm(const asio::any_io_executor& executor, Clock::Instant deadline,
            std::move_only_function<void()> on_due)
      : descriptor_(executor) {
    const int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    itimerspec spec{};
    spec.it_value = to_timespec(deadline);
    // TFD_TIMER_ABSTIME makes a deadline already past expire at once. The interval stays zero from
    // spec{}, so the timer fires a single time.
    if (fd < 0 || ::timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
      // descriptor_ does not own fd yet, so it is closed by hand.
      if (fd >= 0) ::close(fd);
      // Even here on_due goes through the executor; it is not called from inside the constructor.
      timer_.emplace(executor);
      timer_->async_wait([on_due = std::move(on_due)](const std::error_code& error) mutable {
        if (!error) on_due();
      });
      return;
    }
    descriptor_.assign(fd);
    descriptor_.async_wait(asio::posix::stream_descriptor::wait_read,
                           [on_due = std::move(on_due)](const std::error_code& error) mutable {
                             if (!error) on_due();
                           });
  }

 private:
  asio::posix::stream_descriptor descriptor_;
  std::optional<asio::steady_timer> timer_;
};

}  // namespace

Clock::Instant BootClock::now() const {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return Instant(std::chrono::duration_cast<Duration>(std::chrono::seconds(ts.tv_sec) +
                                                      std::chrono::nanoseconds(ts.tv_nsec)));
}

Alarm BootClock::start_alarm(Instant deadline, const asio::any_io_executor& executor,
                             std::move_only_function<void()> on_due) {
  return Alarm(std::make_unique<BootAlarm>(executor, deadline, std::move(on_due)));
}

}  // namespace qv::base
