/*
 * Holds the listeners by id, sends them a status only when it differs from the last one, and
 * builds session alarms that reach their function through the gate.
 */
#include "status_publisher.hpp"

#include "qv/base/log.hpp"

namespace qv::netext {

std::uint64_t StatusPublisher::subscribe(ConfigurationController::Listener listener) {
  const std::uint64_t id = next_id_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void StatusPublisher::unsubscribe(std::uint64_t id) {
  listeners_.erase(id);
}

void StatusPublisher::publish(const StatusReport& report, std::string_view what) {
  if (published_ == report) return;
  // Set before the listeners run, so one that publishes the same report again from its callback
  // returns at the check above.
  published_ = report;
  base::log::info("qv_netext::service", "{}status {}", what, status_name(report.status));
  // A listener may unsubscribe itself (its connection closed) while being told.
  auto listeners = listeners_;
  for (auto& [id, listener] : listeners) listener(report);
}

base::Alarm session_alarm(base::Clock& clock, const asio::any_io_executor& executor,
                          std::shared_ptr<Gate> gate, std::uint64_t id, std::chrono::seconds delay,
                          std::function<void(std::uint64_t)> fn) {
  // The alarm fires on the executor and only posts; the id travels along so the receiver can
  // ignore an alarm of an earlier session.
  return clock.start_alarm(clock.now() + delay, executor,
                           [gate = std::move(gate), id, fn = std::move(fn)]() mutable {
                             gate->post([id, fn = std::move(fn)] { fn(id); });
                           });
}

}  // namespace qv::netext
