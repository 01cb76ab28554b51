#pragma once

// What the window shows: the banner and the modal, the bell, and the six message commands.
// The commands run on the main thread and answer before they return.

#include <string>

#include "qv/json/codec.hpp"
#include "qv/messages/messages.hpp"

namespace qv::messages {

inline constexpr std::int64_t kDismissSnoozeMs = 259'200'000;
inline constexpr std::int64_t kActSnoozeMs = 86'400'000;

// The window's view of one message.
json::Json message_view(const Message& message);

// {"banner", "modal"} from the showable messages and the requested one.
json::Json messages_state(Messages& messages);
// {"items", "unread"}: the inbox as bell items.
json::Json messages_bell(Messages& messages);
// Marks every bell message seen and shown, emits "messages-changed", answers the new bell.
json::Json messages_open_bell(Messages& messages);
// Marks `id` shown and seen when the main window is active; whether it did.
bool messages_mark_shown(Messages& messages, const std::string& id);
// Puts a dismissible message aside for 72 hours (an update) or for good.
void messages_dismiss(Messages& messages, const std::string& id);
// Reports the click, puts a dismissible message aside for 24 hours (an update) or for good,
// and opens its https link when it has an action.
void messages_act(Messages& messages, const std::string& id);

}  // namespace qv::messages
