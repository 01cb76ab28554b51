#pragma once

// The lines of an event that can repeat in a flood (a failing accept, refused callers): the
// first is written at once, later ones at most once per interval, each saying how many were
// left out since the line before.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace qv::base {

class RepeatLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RepeatLog(Clock::duration interval) : interval_(interval) {}

  // Whether a line is due for an event at `now`; if so, how many events it follows that got
  // no line.
  std::optional<std::uint64_t> due(Clock::time_point now) {
    if (last_ && now - *last_ < interval_) {
      ++left_out_;
      return std::nullopt;
    }
    last_ = now;
    return std::exchange(left_out_, 0);
  }

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;
  std::uint64_t left_out_ = 0;
};

}  // namespace qv::base
