#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "qv/api/resolve_hook.hpp"
#include "qv/base/clock.hpp"
#include "qv/speed_test/progress.hpp"

namespace qv::speed_test {

// Sends the JSON of the whole record as the "speed-test" event; a failure is ignored.
using Emit = std::function<void(std::string payload)>;

struct RunSettings {
  std::string base{SPEED_TEST_BASE};
  Timing timing{};
  // For tests only: a resolver in place of the system's.
  std::shared_ptr<api::ResolveHook> resolver;
};

// What a run uses: the pool its blocking requests wait on, its clock, its events.
struct RunContext {
  asio::thread_pool* blocking = nullptr;
  base::Clock* clock = nullptr;
  Emit emit;
  RunSettings settings;
  std::function<std::chrono::system_clock::time_point()> wall_now = [] {
    return std::chrono::system_clock::now();
  };
};

// One run: server information, latency, download, upload. Emits "speed-test" events and
// ends with "done" or "failed"; cancelled (asio's cancellation), it ends at its next wait
// without another event, and every request and worker it started ends with it.
asio::awaitable<void> run_speed_test(RunContext context);

}  // namespace qv::speed_test
