#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "qv/base/broadcast.hpp"
#include "qv/ipc/event.hpp"

// The events that the core announced since the app's previous answer. The owner publishes every
// event on its broadcast channel; `keep_events` copies them into the buffer and every answer to
// the app drains it.

namespace qv::vpn_core {

// The most events the buffer keeps; a newer one pushes out the oldest.
inline constexpr std::size_t kEventBufferCapacity = 128;

// Thread-safe. Its mutex is the "events lock": held only to append one event or to take all of
// them, never while writing JSON.
class EventBuffer {
 public:
  // Appends the event, dropping the oldest (silently) when the buffer is full.
  void push(ipc::Event event);

  // Every buffered event, oldest first; the buffer is left empty.
  std::vector<ipc::Event> drain();

 private:
  std::mutex mutex_;  // "events lock"
  std::deque<ipc::Event> events_;
};

// All buffered events, oldest first; the buffer is left empty.
inline std::vector<ipc::Event> drain(EventBuffer& buffer) {
  return buffer.drain();
}

// The buffer-keeping task: appends every event from `receiver` to `buffer` until the channel
// closes. A lag of the receiver is logged as "the app missed {} events" and the task goes on with
// the oldest event still kept.
asio::awaitable<void> keep_events(base::BroadcastReceiver<ipc::Event> receiver,
                                  std::shared_ptr<EventBuffer> buffer);

}  // namespace qv::vpn_core
