/*
 * Holds events between answers. keep_events copies them from the broadcast into the buffer and
 * drain empties it, both under one mutex. When full, the buffer drops its oldest event for the new
 * one.
 */
#include "qv/vpn_core/event_buffer.hpp"

#include <string_view>
#include <utility>

#include "qv/base/log.hpp"

namespace qv::vpn_core {
namespace {
constexpr std::string_view kEventBufferLog = "qv_vpn_core::app_messages";
}  // namespace

void EventBuffer::push(ipc::Event event) {
  std::lock_guard lock(mutex_);
  if (events_.size() >= kEventBufferCapacity) events_.pop_front();
  events_.push_back(std::move(event));
}

std::vector<ipc::Event> EventBuffer::drain() {
  std::deque<ipc::Event> taken;
  {
    std::lock_guard lock(mutex_);
    // The swap keeps the lock short; the events are moved into the vector after it is released.
    taken.swap(events_);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

asio::awaitable<void> keep_events(base::BroadcastReceiver<ipc::Event> receiver,
                                  std::shared_ptr<EventBuffer> buffer) {
  while (true) {
    auto received = co_await receiver.receive();
    if (received) {
      buffer->push(std::move(*received));
      continue;
    }
    // Lagging only means lost events, so the loop goes on; any other error ends it.
    if (received.error().kind != base::BroadcastError::Kind::lagged) co_return;
    base::log::warn(kEventBufferLog, "the app missed {} events", received.error().missed);
  }
}

}  // namespace qv::vpn_core
