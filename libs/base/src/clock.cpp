#include "qv/base/clock.hpp"

#include <asio/steady_timer.hpp>
#include <system_error>

namespace qv::base {
namespace {

// Destroying the timer cancels its wait; the wait's handler never touches the timer, so it may
// run on another thread while the timer goes away.
class SteadyAlarm final : public Alarm::Impl {
 public:
  SteadyAlarm(const asio::any_io_executor& executor, Clock::Instant deadline,
              std::move_only_function<void()> on_due)
      : timer_(executor, deadline) {
    timer_.async_wait([on_due = std::move(on_due)](const std::error_code& error) mutable {
      if (!error) on_due();
    });
  }

 private:
  asio::steady_timer timer_;
};

}  // namespace

Clock::Instant SteadyClock::now() const {
  return std::chrono::steady_clock::now();
}

Alarm SteadyClock::start_alarm(Instant deadline, const asio::any_io_executor& executor,
                               std::move_only_function<void()> on_due) {
  return Alarm(std::make_unique<SteadyAlarm>(executor, deadline, std::move(on_due)));
}

std::uint64_t SystemWallClock::unix_seconds() const {
  const auto seconds =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

double SystemWallClock::unix_millis() const {
  const std::chrono::duration<double, std::milli> since =
      std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0.0 : since.count();
}

}  // namespace qv::base
