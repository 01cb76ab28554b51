/*
 * Connects native notifications with the code to run when they are clicked. notify files the
 * action under a random identifier and gives that identifier to the native side; on_action brings
 * it back, takes the action out and runs it. Message toasts use this to open the main window with
 * their message requested, holding Messages weakly so that a waiting toast does not keep it alive.
 */
#include "qv/messages/toast.hpp"

#include <string_view>

#include "qv/base/utf8.hpp"
#include "qv/desktop_native/native.hpp"
#include "qv/messages/uuid.hpp"

namespace qv::messages::toast {
namespace {

// Owned UTF-8 text of a native text, ill-formed bytes replaced.
std::string owned_text(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const auto sequence = base::next_utf8_sequence(text);
    if (sequence.well_formed) {
      out.append(text.substr(0, sequence.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    text.remove_prefix(sequence.length);
  }
  return out;
}

}  // namespace

std::string ActionTable::add(Action action) {
  auto identifier = random_uuid();
  std::lock_guard lock(mutex_);
  actions_.insert_or_assign(identifier, std::move(action));
  return identifier;
}

Action ActionTable::take(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  auto found = actions_.find(identifier);
  if (found == actions_.end()) return {};
  // Found and erased under one lock, so an action runs at most once; a second click gets an empty
  // one.
  Action action = std::move(found->second);
  actions_.erase(found);
  return action;
}

ActionTable& actions() {
  static ActionTable table;
  return table;
}

void notify(const std::string& title, const std::string& body, bool silent, Action action) {
  const auto identifier = actions().add(std::move(action));
  desktop_native::notify(identifier, title, body, silent);
}

void on_action(const char* identifier, const char* action) {
  if (identifier == nullptr || action == nullptr) return;
  auto run = actions().take(owned_text(identifier));
  // take has already released the mutex, so the action may itself post a toast.
  if (run) run();
}

}  // namespace qv::messages::toast

namespace qv::messages {

void post_message_toast(const std::shared_ptr<Messages>& messages, const std::string& id,
                        const std::string& title, const std::string& body) {
  std::weak_ptr<Messages> weak = messages;
  toast::notify(title, body, false, [weak, id] { open_message(weak, id); });
}

void open_message(const std::weak_ptr<Messages>& messages, const std::string& id) {
  auto held = messages.lock();
  if (!held) return;
  held->host().run_on_main([messages, id] {
    // Locked again because Messages may have gone while this work was queued.
    auto record = messages.lock();
    if (!record) return;
    record->host().open_main_window();
    record->set_requested(id);
    emit_changed(*record);
  });
}

}  // namespace qv::messages
