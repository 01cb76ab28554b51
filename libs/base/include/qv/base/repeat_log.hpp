#pragma once

// The lines of an event that can repeat in a flood (a failing accept, refused callers): up to
// `lines` per interval are written at once, later ones wait for the next interval, and each line
// says how many were left out since the line before.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace qv::base {

class RepeatLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RepeatLog(Clock::duration interval, std::uint32_t lines = 1)
      : interval_(interval), lines_(lines) {}

  // Whether a line is due for an event at `now`; if so, how many events it follows that got
  // no line.
  std::optional<std::uint64_t> due(Clock::time_point now) {
    if (!windowed_ || now - window_ >= interval_) {
      windowed_ = true;
      window_ = now;
      written_ = 0;
    }
    if (written_ >= lines_) {
      ++left_out_;
      return std::nullopt;
    }
    ++written_;
    return std::exchange(left_out_, 0);
  }

  // `text` for the log, with how many events got no line since the one before, when a line is
  // due at `now`.
  std::optional<std::string> line(std::string text, Clock::time_point now = Clock::now()) {
    const auto left_out = due(now);
    if (!left_out) return std::nullopt;
    if (*left_out > 0) text += " (" + std::to_string(*left_out) + " more since the last line)";
    return text;
  }

 private:
  Clock::duration interval_;
  std::uint32_t lines_;
  bool windowed_ = false;
  Clock::time_point window_{};
  std::uint32_t written_ = 0;
  std::uint64_t left_out_ = 0;
};

}  // namespace qv::base
