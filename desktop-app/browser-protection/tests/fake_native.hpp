/*
 * Hands out native callbacks that answer from scripted readings and record the name and thread of
 * each call. A test sets the readings, gives native() to the code under test, then checks counts,
 * order and threads. One mutex guards script and record, because commands call from a pool thread
 * while the test reads from its own. The callbacks keep a pointer to the fake, so it must outlive
 * their use.
 */
#pragma once

// A scripted native control: fixed readings, a queue of status readings (the last one repeats),
// and a count of each call. Thread-safe.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qv/browser_protection/native.hpp"

namespace qv::browser_protection::testing {

struct Readings {
  bool supported = true;
  // Must not be empty, since a status call takes the front of the queue filled from it.
  std::vector<std::int32_t> statuses{0};
  bool awaiting = false;
  std::int32_t extension = 0;
  bool seen = false;
  std::int32_t failure = -1;
};

class FakeNative {
 public:
  FakeNative() : FakeNative(Readings{}) {}
  explicit FakeNative(Readings readings) { set(std::move(readings)); }

  // Replaces the whole script, dropping status readings not yet taken. The recorded calls and the
  // enable answer stay.
  void set(Readings readings) {
    std::lock_guard lock(mutex_);
    // Copied rather than moved because the next line still reads the parameter.
    readings_ = readings;
    statuses_.assign(readings.statuses.begin(), readings.statuses.end());
  }
  void set_enable(EnableAnswer answer) {
    std::lock_guard lock(mutex_);
    enable_ = std::move(answer);
  }
  int calls(const std::string& name) const {
    std::lock_guard lock(mutex_);
    // A lookup that adds nothing; a name never called, or misspelt, gives 0.
    auto found = calls_.find(name);
    return found == calls_.end() ? 0 : found->second;
  }
  // The calls in order.
  std::vector<std::string> order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }
  // The threads the calls ran on.
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  // Records the call and runs `get` under one lock, and the result is returned by value before the
  // lock is released. `get` must not lock again, as the mutex is not recursive.
  template <class Get>
  auto read(const std::string& name, Get get) {
    std::lock_guard lock(mutex_);
    note(name);
    return get();
  }
  // The caller must hold the mutex.
  void note(const std::string& name) {
    ++calls_[name];
    order_.push_back(name);
    threads_.push_back(std::this_thread::get_id());
  }

 public:
  ProtectionNative native() {
    return {
        .supported = [this] { return read("supported", [&] { return readings_.supported; }); },
        .status =
            [this] {
              std::lock_guard lock(mutex_);
              note("status");
              const auto value = statuses_.front();
              // The last value is kept: {1, 3} answers 1, then 3 from then on.
              if (statuses_.size() > 1) statuses_.pop_front();
              return value;
            },
        .awaiting_approval =
            [this] { return read("awaiting_approval", [&] { return readings_.awaiting; }); },
        .extension_state =
            [this] { return read("extension_state", [&] { return readings_.extension; }); },
        .extension_seen = [this] { return read("extension_seen", [&] { return readings_.seen; }); },
        .last_failure_code =
            [this] { return read("last_failure_code", [&] { return readings_.failure; }); },
        .start_if_ready = [this] { read("start_if_ready", [] { return 0; }); },
        .resume = [this] { read("resume", [] { return 0; }); },
        .enable = [this] { return read("enable", [&] { return enable_; }); },
        .disable = [this] { read("disable", [] { return 0; }); },
        .open_safari = [this] { read("open_safari", [] { return 0; }); },
        .open_approval = [this] { read("open_approval", [] { return 0; }); },
    };
  }

 private:
  mutable std::mutex mutex_;
  Readings readings_;
  std::deque<std::int32_t> statuses_;
  // Code 0 without a message is the answer until a test sets another.
  EnableAnswer enable_{0, std::nullopt};
  std::map<std::string, int> calls_;
  std::vector<std::string> order_;
  std::vector<std::thread::id> threads_;
};

}  // namespace qv::browser_protection::testing
