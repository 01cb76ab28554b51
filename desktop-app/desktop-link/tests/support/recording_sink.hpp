/*
 * Records each emitted event as a name and compact JSON text, under one mutex, so that a test can
 * compare plain strings even when events come from another thread.
 */
#pragma once

// A window sink for tests: keeps every event, in order.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qv/desktop_link/window_sink.hpp"
#include "qv/json/codec.hpp"

namespace qv::desktop_link {

class RecordingSink final : public WindowSink {
 public:
  struct Emitted {
    std::string name;
    std::string payload;  // compact JSON
    friend bool operator==(const Emitted&, const Emitted&) = default;
  };

  void emit(std::string_view name, const json::Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), json::compact(payload)});
  }
  // Returns a copy, so the caller can walk it without the lock while further events arrive.
  std::vector<Emitted> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Emitted> events_;
};

}  // namespace qv::desktop_link
