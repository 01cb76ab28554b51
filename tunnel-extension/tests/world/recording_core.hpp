#pragma once

// A recording stand-in for the VPN core's flat interface that also plays the core's side:
// when a start carries "connect" it applies the tunnel settings it was given from a thread of
// its own, as the core does from its worker threads. One at a time per process (its functions
// are plain function pointers that reach it through `active`).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qv/tunnel_extension/core_functions.hpp"

namespace qv::tunnel_extension::world_test {

class RecordingCore {
 public:
  RecordingCore() { active = this; }
  ~RecordingCore() {
    for (auto& thread : threads_) thread.join();
    active = nullptr;
  }
  RecordingCore(const RecordingCore&) = delete;
  RecordingCore& operator=(const RecordingCore&) = delete;

  CoreFunctions functions();

  // The settings applied on a start with "connect"; none: nothing is applied.
  void set_settings_on_connect(std::optional<std::string> settings) {
    std::lock_guard guard(mutex_);
    settings_on_connect_ = std::move(settings);
  }

  // The core's callbacks, as the core calls them from its own threads.
  std::int32_t apply(const std::string& settings);
  void stopped(const char* reason);

  // Waits (a few seconds at most) until `done` holds for the records; whether it did.
  bool wait(const std::function<bool()>& done);

  // Records; read them under `mutex()` or after `wait`.
  std::mutex& mutex() { return mutex_; }
  std::vector<std::string> start_paths;
  std::vector<nlohmann::json> started;
  std::vector<std::int32_t> applied_fds;  // results of the apply-settings callback
  std::vector<std::int32_t> stops;
  std::vector<std::string> messages;
  std::vector<std::string> paths;
  std::string reply = "pong";  // the answer to every app message

 private:
  void record(const std::function<void()>& change);
  void apply_later(std::string settings);

  static inline RecordingCore* active = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> settings_on_connect_;
  qv_callbacks callbacks_{};
  void* context_ = nullptr;
  std::vector<std::thread> threads_;
};

inline CoreFunctions RecordingCore::functions() {
  return {.start =
              [](const char* path, const qv_callbacks* callbacks, void* context) {
                active->record([&] {
                  active->start_paths.push_back(path);
                  active->callbacks_ = *callbacks;
                  active->context_ = context;
                });
                return true;
              },
          .start_tunnel =
              [](const char* options) {
                auto parsed = nlohmann::json::parse(options);
                std::optional<std::string> settings;
                active->record([&] {
                  active->started.push_back(parsed);
                  if (parsed.contains("connect")) settings = active->settings_on_connect_;
                });
                if (settings) active->apply_later(std::move(*settings));
              },
          .stop_tunnel =
              [](std::int32_t reason) { active->record([&] { active->stops.push_back(reason); }); },
          .app_message =
              [](const std::uint8_t* data, std::size_t size, void* context,
                 void (*reply)(void*, const char*)) {
                active->record([&] {
                  active->messages.emplace_back(reinterpret_cast<const char*>(data), size);
                });
                reply(context, active->reply.c_str());
              },
          .network_changed =
              [](const char* path) { active->record([&] { active->paths.push_back(path); }); },
          .sleep = [] {},
          .wake = [] {}};
}

inline std::int32_t RecordingCore::apply(const std::string& settings) {
  const std::int32_t fd = callbacks_.apply_settings(context_, settings.c_str());
  record([&] { applied_fds.push_back(fd); });
  return fd;
}

inline void RecordingCore::stopped(const char* reason) {
  callbacks_.stopped(context_, reason);
}

inline bool RecordingCore::wait(const std::function<bool()>& done) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10), done);
}

inline void RecordingCore::record(const std::function<void()>& change) {
  {
    std::lock_guard guard(mutex_);
    change();
  }
  changed_.notify_all();
}

inline void RecordingCore::apply_later(std::string settings) {
  std::lock_guard guard(mutex_);
  threads_.emplace_back([this, settings = std::move(settings)] { apply(settings); });
}

}  // namespace qv::tunnel_extension::world_test
