#pragma once

// The orderly stop of a service on the signals a service manager sends.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string_view>

namespace qv::base {

// SIGTERM and SIGINT.
sigset_t stop_signals();

// Waits (the signals blocked in every thread) for a stop signal and runs `stop`; then waits
// for `finished`, and ends the process at once (status 1, the reason on stderr after `name`)
// when a second signal or `bound` comes first. Whoever sets `finished` wakes this thread with
// SIGTERM; when `finished` is set before the first signal, it returns at once.
void take_stop_signals(const std::function<void()>& stop, const std::atomic<bool>& finished,
                       std::chrono::seconds bound, std::string_view name);

}  // namespace qv::base
