/*
 * Reacts to the webview's run events by visiting them with one overload per event type, which
 * opens the main window, leaves the dock or refuses an exit.
 */
#include "qv/desktop/run_events.hpp"

#include "qv/base/log.hpp"
#include "qv/desktop/main_window.hpp"

namespace qv::desktop {
namespace {

struct Reaction {
  Shell& shell;

  void operator()(webview::ReadyEvent&) const {
    // The option may hold no function, so it is tested before it is called.
    if (shell.options().launched_at_login && shell.options().launched_at_login()) {
      base::log::info("qv_desktop", "opened at login: the menu bar only");
      leave_dock(shell);
    } else {
      open_main_window(shell);
    }
  }
  void operator()(webview::ExitRequestedEvent& event) const {
    // A request without a code is refused, which keeps the app running; one that carries a code
    // goes through.
    if (!event.code) event.prevent_exit();
  }
  void operator()(webview::WindowDestroyedEvent& event) const {
    if (event.label == kMainWindow) leave_dock(shell);
  }
  void operator()(webview::ReopenEvent& event) const {
    if (!event.has_visible_windows) open_main_window(shell);
  }
  void operator()(webview::ExitEvent&) const {}
  void operator()(webview::WindowFocusEvent&) const {}
};

}  // namespace

void on_run_event(Shell& shell, webview::gtk::App&, webview::RunEvent& event) {
  std::visit(Reaction{shell}, event);
}

}  // namespace qv::desktop
