#pragma once

// The bodies of the six message commands and the message step of set_language.

#include <string>

#include "command_call.hpp"

namespace qv::desktop_shell::bodies {

webview::Outcome messages_state(Call& call);
webview::Outcome messages_bell(Call& call);
webview::Outcome messages_open_bell(Call& call);
webview::Outcome messages_mark_shown(Call& call);
webview::Outcome messages_dismiss(Call& call);
webview::Outcome messages_act(Call& call);

// Stores `language` as the messages' locale (saved when it changed) and, when it differs from
// the locale last sent, starts a forced "language" check-in.
void pick_message_language(Shell& shell, const std::string& language);

}  // namespace qv::desktop_shell::bodies
