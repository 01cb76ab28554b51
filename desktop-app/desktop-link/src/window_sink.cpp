/*
 * Passes the link's events on to the web view's hub.
 */
#include "qv/desktop_link/window_sink.hpp"

#include "qv/webview/event_hub.hpp"

namespace qv::desktop_link {

void EventHubSink::emit(std::string_view name, const json::Json& payload) {
  hub_->emit(name, payload);
}

}  // namespace qv::desktop_link
