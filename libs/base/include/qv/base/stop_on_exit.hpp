#pragma once

#include <stop_token>
#include <utility>

namespace qv::base {

// Requests the stop of a blocking call when the coroutine that awaits it ends, however it
// ends: after a normal end the call is over and the request changes nothing.
class StopOnExit {
 public:
  explicit StopOnExit(std::stop_source source) : source_(std::move(source)) {}
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;
  ~StopOnExit() { source_.request_stop(); }

 private:
  std::stop_source source_;
};

}  // namespace qv::base
