#pragma once

// The in-app messages' seam to the app: "messages-changed" through the event hub, the main
// window's state and work on the main thread, the browser and the signed-in token; and the
// desktop set-up's message step.

#include <memory>

#include "qv/desktop_shell/shell.hpp"
#include "qv/messages/messages.hpp"

namespace qv::desktop_shell {

class ShellMessagesHost final : public messages::Host {
 public:
  explicit ShellMessagesHost(Shell& shell) : shell_(shell) {}

  void emit_changed() override;
  // On the main thread it asks the window at once; elsewhere it waits for the main thread's
  // answer (false after 5 seconds).
  bool is_main_window_active() override;
  bool run_on_main(std::function<void()> work) override;
  void open_main_window() override;
  Result<void, std::string> open_link(const std::string& url) override;
  std::optional<base::SecureString> token() override;

 private:
  Shell& shell_;
};

// The message step of the set-up: the notification click callback, then the record loaded
// from "messages.json" in the data folder (its schedule started) and managed by the shell.
// Fails when there is no data folder or no website client; the app then runs without them.
Result<void, std::string> setup_messages(Shell& shell);

// The language picked in the window (the messages' "locale"); none before.
std::optional<std::string> chosen_language(const Shell& shell);

}  // namespace qv::desktop_shell
