#pragma once

// The listeners of one configuration's status, told of each change once, and the alarms of its
// sessions, which come back through the gate with the session they were set for.
//
// Not thread-safe: used on the service's thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>

#include "configuration_controller.hpp"
#include "gate.hpp"
#include "qv/base/clock.hpp"

namespace qv::netext {

class StatusPublisher {
 public:
  std::uint64_t subscribe(ConfigurationController::Listener listener);
  void unsubscribe(std::uint64_t id);
  void clear() { listeners_.clear(); }

  // Tells every listener when the report differs from the last one told; `what` names the
  // configuration in the log line.
  void publish(const StatusReport& report, std::string_view what);
  // Takes the report as told, without telling anyone.
  void seed(const StatusReport& report) { published_ = report; }

 private:
  std::map<std::uint64_t, ConfigurationController::Listener> listeners_;
  std::uint64_t next_id_ = 1;
  std::optional<StatusReport> published_;
};

// Runs `fn` with the session's id on the service's thread after `delay`, unless dropped first.
base::Alarm session_alarm(base::Clock& clock, const asio::any_io_executor& executor,
                          std::shared_ptr<Gate> gate, std::uint64_t id, std::chrono::seconds delay,
                          std::function<void(std::uint64_t)> fn);

}  // namespace qv::netext
