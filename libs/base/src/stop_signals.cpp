/*
 * Waits for SIGTERM or SIGINT, runs the given stop, and ends the process if a second signal or the
 * time bound comes before finished is set. The signals must already be blocked in the process's
 * threads, or their default action would end it before sigwait takes them.
 */
#include "qv/base/stop_signals.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace qv::base {

sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

void take_stop_signals(const std::function<void()>& stop, const std::atomic<bool>& finished,
                       std::chrono::seconds bound, std::string_view name) {
  const sigset_t signals = stop_signals();
  int received = 0;
  sigwait(&signals, &received);
  // The owner sets finished first when it ends by itself; the signal then only wakes this wait.
  if (finished) return;
  stop();
  const timespec wait{.tv_sec = static_cast<std::time_t>(bound.count()), .tv_nsec = 0};
  int again = -1;
  do {
    again = sigtimedwait(&signals, nullptr, &wait);
  } while (again < 0 && errno == EINTR && !finished);
  if (finished) return;
  fmt::print(stderr, "{}: {}, ending at once\n", name,
             again < 0 ? "the stop did not end in time" : "a second stop signal");
  // Skips destructors and exit handlers, which could hang on the same work that failed to stop.
  std::_Exit(1);
}

}  // namespace qv::base
