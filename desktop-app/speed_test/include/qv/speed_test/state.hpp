#pragma once

#include <asio/any_io_executor.hpp>
#include <mutex>
#include <optional>

#include "qv/base/cancel.hpp"
#include "qv/speed_test/run.hpp"

namespace qv::speed_test {

// The speed test's managed state: the cancel handle of the running run, if any.
class SpeedTestState {
 public:
  // Puts `handle` in place of the one held and gives that one back ("speed test lock").
  std::optional<base::CancelSource> swap(std::optional<base::CancelSource> handle);

 private:
  std::mutex speed_test_lock_;
  std::optional<base::CancelSource> handle_;
};

// Stops the running test (`stop_speed_test`), then starts `run_speed_test` as a task on
// `executor` and keeps its cancel handle.
void start_speed_test(SpeedTestState& state, const asio::any_io_executor& executor,
                      RunContext context);

// Takes the handle out and cancels that run: it ends at its next wait, with no event. Nothing
// happens without a run.
void stop_speed_test(SpeedTestState& state);

}  // namespace qv::speed_test
