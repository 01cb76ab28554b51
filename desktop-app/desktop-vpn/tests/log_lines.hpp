/*
 * Installs a sink that gathers log messages under a mutex, so they can be logged on one thread and
 * read on another, and puts the earlier sink back at destruction. Nested instances must therefore
 * end in reverse order.
 */
#pragma once

// Keeps the lines logged while it lives, in order.

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qv/base/log.hpp"

namespace qv::desktop_vpn::testing {

class LogLines {
 public:
  LogLines() {
    previous_ = base::log::set_sink(
        {.write =
             [this](base::log::Level, std::string_view, std::string_view message) {
               std::lock_guard lock(mutex_);
               lines_.emplace_back(message);
             },
         .accepts = {}});
  }
  ~LogLines() { base::log::set_sink(previous_); }
  // The sink holds a pointer to this object, so it must stay where it was built.
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // How many times exactly this line was logged.
  std::size_t count(std::string_view line) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  base::log::Sink previous_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace qv::desktop_vpn::testing
