#pragma once

// What the app tells the service about a message, once per kind and message, and the bounded
// id lists of the state.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "qv/api/website_client.hpp"
#include "qv/messages/messages.hpp"

namespace qv::messages {

enum class MessageEvent { notified, shown, clicked, dismissed };

std::string_view event_text(MessageEvent event);

inline constexpr std::size_t kReportedCap = 800;
inline constexpr std::size_t kIdCap = 200;

// Appends `text` unless `list` holds it, then drops the oldest entries beyond `cap`. Whether
// it was added.
bool remember_id(std::vector<std::string>& list, const std::string& text, std::size_t cap);

// Records the event as reported (saved at once) and sends it in the background when the state
// has an install id. A second report of the same event does nothing. Never fails; call it
// without the messages lock.
void report(Messages& messages, const std::string& id, MessageEvent event);

// POSTs the event to "/api/mobile/messages/events"; a failure is logged at info level.
asio::awaitable<void> send_event(api::WebsiteClient api, asio::thread_pool& blocking,
                                 std::string install_id, std::string message_id,
                                 MessageEvent event);

}  // namespace qv::messages
