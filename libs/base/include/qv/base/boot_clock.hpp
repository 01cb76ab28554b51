#pragma once

#include "qv/base/clock.hpp"

namespace qv::base {

// CLOCK_BOOTTIME, which keeps counting while the machine is suspended, with alarms on a
// CLOCK_BOOTTIME timerfd, so that a wait spanning a suspend ends on time. Its instants are not
// comparable with SteadyClock's.
class BootClock final : public Clock {
 public:
  Instant now() const override;
  Alarm start_alarm(Instant deadline, const asio::any_io_executor& executor,
                    std::move_only_function<void()> on_due) override;
};

}  // namespace qv::base
