/*
 * Routes named events to web pages and to listeners inside the app. Pages subscribe by window,
 * event and id, and get a JSON envelope through deliver_; app listeners get the payload itself.
 * emit reaches both, while emit_to and emit_from_page reach pages only. One mutex guards both
 * lists, and it is released before the callbacks run.
 */
#include "qv/webview/event_hub.hpp"

#include <algorithm>
#include <utility>

namespace qv::webview {

bool valid_event_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

std::string event_envelope(std::string_view event, std::uint64_t id, const json::Json& payload) {
  json::Json envelope;
  envelope["event"] = event;
  envelope["id"] = id;
  envelope["payload"] = payload;
  return json::compact(envelope);
}

EventHub::EventHub(Deliver deliver) : deliver_(std::move(deliver)) {}

void EventHub::listen(std::string_view window, std::string_view event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto same = [&](const Subscription& s) {
    return s.window == window && s.event == event && s.id == id;
  };
  // A repeated subscription is ignored, so the same id gets one envelope per event and a single
  // unlisten ends it.
  if (std::ranges::none_of(subscriptions_, same)) {
    subscriptions_.push_back({std::string(window), std::string(event), id});
  }
}

void EventHub::unlisten(std::string_view window, std::string_view event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(subscriptions_, [&](const Subscription& s) {
    return s.window == window && s.event == event && s.id == id;
  });
}

void EventHub::forget_window(std::string_view window) {
  std::lock_guard lock(mutex_);
  std::erase_if(subscriptions_, [&](const Subscription& s) { return s.window == window; });
}

std::uint64_t EventHub::listen_app(std::string_view event, Listener listener) {
  std::lock_guard lock(mutex_);
  const auto id = next_listener_++;
  listeners_.push_back({std::string(event), id, std::move(listener)});
  return id;
}

void EventHub::unlisten_app(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const AppListener& l) { return l.id == id; });
}

void EventHub::emit(std::string_view event, const json::Json& payload) {
  to_pages({}, event, payload);
  // Copies let a listener add or remove listeners while it is called; one removed after the copy
  // still gets this event.
  std::vector<Listener> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& l : listeners_) {
      if (l.event == event) matching.push_back(l.listener);
    }
  }
  for (const auto& listener : matching) listener(payload);
}

void EventHub::emit_to(std::string_view window, std::string_view event, const json::Json& payload) {
  // An empty name means every window to to_pages, so it is dropped here.
  if (!window.empty()) to_pages(window, event, payload);
}

void EventHub::emit_from_page(std::string_view window, std::string_view event,
                              const json::Json& payload) {
  // Here an empty window does mean every window. listeners_ is left out, so a page cannot trigger
  // app listeners through this call.
  to_pages(window, event, payload);
}

void EventHub::to_pages(std::string_view window, std::string_view event,
                        const json::Json& payload) {
  std::vector<std::pair<std::string, std::uint64_t>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& s : subscriptions_) {
      if (s.event == event && (window.empty() || s.window == window)) {
        targets.emplace_back(s.window, s.id);
      }
    }
  }
  // Each target needs its own envelope because the id differs.
  for (const auto& [target, id] : targets) deliver_(target, event_envelope(event, id, payload));
}

}  // namespace qv::webview
