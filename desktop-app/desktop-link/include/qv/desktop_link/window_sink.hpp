#pragma once

// Where the link's events for the window go: one operation, emit(name, payload). The result
// of a delivery is not the link's concern.

#include <memory>
#include <string>
#include <string_view>

#include "qv/json/codec.hpp"

namespace qv::webview {
class EventHub;
}

namespace qv::desktop_link {

class WindowSink {
 public:
  virtual ~WindowSink() = default;
  // Called without the link lock, from any thread; the link's events and status changes come
  // one at a time in the order they were stored (under the link's emit order).
  virtual void emit(std::string_view name, const json::Json& payload) = 0;
};

// The web-view shell's events: every page subscribed to the name, and the app's listeners.
class EventHubSink final : public WindowSink {
 public:
  explicit EventHubSink(std::shared_ptr<webview::EventHub> hub) : hub_(std::move(hub)) {}
  void emit(std::string_view name, const json::Json& payload) override;

 private:
  std::shared_ptr<webview::EventHub> hub_;
};

}  // namespace qv::desktop_link
