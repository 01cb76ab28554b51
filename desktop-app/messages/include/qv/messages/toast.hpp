#pragma once

// System notifications (toasts) with a click action: the process-wide table that keeps each
// posted notification's action until its click, the native click callback, and the message
// notifications that open their message in the window.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "qv/messages/messages.hpp"

namespace qv::messages::toast {

using Action = std::function<void()>;

// Notification identifier to click action. Thread-safe; the lock is never held while an
// action runs.
class ActionTable {
 public:
  // A new identifier (a random version-4 UUID) for `action`.
  std::string add(Action action);
  // Removes the identifier's entry and gives its action; none when there was no entry or it
  // held no action.
  Action take(const std::string& identifier);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, Action> actions_;
};

// The table of this process.
ActionTable& actions();

// Posts a notification through qv_desk_notify; `action` (may be empty) runs at most once, when
// the notification is clicked.
void notify(const std::string& title, const std::string& body, bool silent, Action action);

// The callback handed to qv_desk_notify_init: runs the action of a clicked notification once.
// Any thread; null texts and unknown identifiers are ignored.
void on_action(const char* identifier, const char* action);

}  // namespace qv::messages::toast

namespace qv::messages {

// Posts a message's notification (not silent); its click opens the message. Main thread.
void post_message_toast(const std::shared_ptr<Messages>& messages, const std::string& id,
                        const std::string& title, const std::string& body);

// A message notification's click: on the main thread, opens the main window, makes `id` the
// requested message and emits "messages-changed".
void open_message(const std::weak_ptr<Messages>& messages, const std::string& id);

}  // namespace qv::messages
