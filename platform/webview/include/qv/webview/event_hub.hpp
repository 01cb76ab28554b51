#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qv/json/codec.hpp"

// Named events between the app and its pages. A page subscribes a handler id of its own to an
// event name; every event for it reaches the page as one envelope {event, id, payload}, written
// as JSON text, through the delivery function the shell supplies. The app can listen too.
//
// Events the app emits reach every subscribed page and the app's listeners. Events a page emits
// reach pages only, so page script can never pose as the app to the app's own listeners.
//
// Thread-safe. Deliveries and listeners run on the emitting thread with no lock held, in the
// order of subscription.

namespace qv::webview {

// Letters, digits, "-", "/", ":" and "_", not empty.
bool valid_event_name(std::string_view name);

class EventHub {
 public:
  using Deliver = std::function<void(std::string_view window, std::string envelope)>;
  using Listener = std::function<void(const json::Json& payload)>;

  explicit EventHub(Deliver deliver);

  void listen(std::string_view window, std::string_view event, std::uint64_t id);
  void unlisten(std::string_view window, std::string_view event, std::uint64_t id);
  // Drops every subscription of a window that has gone.
  void forget_window(std::string_view window);

  // Returns the id that unlisten_app takes.
  std::uint64_t listen_app(std::string_view event, Listener listener);
  void unlisten_app(std::uint64_t id);

  // From the app: every page subscribed to `event`, and the app's listeners.
  void emit(std::string_view event, const json::Json& payload);
  // From the app: the pages of one window only.
  void emit_to(std::string_view window, std::string_view event, const json::Json& payload);
  // From a page: pages only; `window` empty for every window.
  void emit_from_page(std::string_view window, std::string_view event, const json::Json& payload);

 private:
  struct Subscription {
    std::string window;
    std::string event;
    std::uint64_t id;
  };
  struct AppListener {
    std::string event;
    std::uint64_t id;
    Listener listener;
  };

  void to_pages(std::string_view window, std::string_view event, const json::Json& payload);

  Deliver deliver_;
  std::mutex mutex_;
  std::vector<Subscription> subscriptions_;
  std::vector<AppListener> listeners_;
  std::uint64_t next_listener_ = 1;
};

// The envelope text: {"event":…,"id":…,"payload":…}, compact.
std::string event_envelope(std::string_view event, std::uint64_t id, const json::Json& payload);

}  // namespace qv::webview
