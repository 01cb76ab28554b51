/*
 * The command bodies hand the record in call.messages, with the "id" argument where one is needed,
 * to the messages library and wrap what comes back as an answer. Dismiss and act have no result to
 * report, so they answer null.
 */
#include "messages_bodies.hpp"

#include "qv/messages/messages.hpp"
#include "qv/messages/views.hpp"

namespace qv::desktop_shell::bodies {

using webview::Outcome;

Outcome messages_state(Call& call) {
  return messages::messages_state(*call.messages);
}

Outcome messages_bell(Call& call) {
  return messages::messages_bell(*call.messages);
}

Outcome messages_open_bell(Call& call) {
  return messages::messages_open_bell(*call.messages);
}

Outcome messages_mark_shown(Call& call) {
  return json::Json(
      messages::messages_mark_shown(*call.messages, call.args.get<std::string>("id")));
}

Outcome messages_dismiss(Call& call) {
  messages::messages_dismiss(*call.messages, call.args.get<std::string>("id"));
  return json::Json();
}

Outcome messages_act(Call& call) {
  messages::messages_act(*call.messages, call.args.get<std::string>("id"));
  return json::Json();
}

void pick_message_language(Shell& shell, const std::string& language) {
  auto record = shell.messages();
  if (!record) return;
  const bool check_in = record->with_state([&](messages::State& state) {
    if (state.locale != language) {
      state.locale = language;
      record->save(state);
    }
    // Compared with the locale last sent, not the one stored before: with "en" last sent, picking
    // "de" gives true, and picking "en" again before another check-in has been sent gives false.
    return state.last_sent_locale != language;
  });
  if (check_in) messages::spawn_check_in(record, true, "language");
}

}  // namespace qv::desktop_shell::bodies
