#include "qv/desktop_link/window_sink.hpp"

#include "qv/webview/event_hub.hpp"

namespace qv::desktop_link {

void EventHubSink::emit(std::string_view name, const json::Json& payload) {
  hub_->emit(name, payload);
}

void RecordingSink::emit(std::string_view name, const json::Json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(name), json::compact(payload)});
}

std::vector<RecordingSink::Emitted> RecordingSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

}  // namespace qv::desktop_link
