/*
 * Turns run events into actions in two steps. run_event_actions picks a list of actions from the
 * event alone, without touching the shell, and on_run_event performs them in list order. Longer
 * start-up work goes to the run time or its blocking pool, so the event handler does not wait for
 * it. The quitting flag in the shell is shared state that both an exit request with a code and the
 * final exit event set.
 */
#include "qv/desktop_shell/run_events.hpp"

#include <asio/post.hpp>

#include "qv/base/log.hpp"
#include "qv/browser_protection/protection.hpp"
#include "qv/desktop_shell/desktop_setup.hpp"
#include "qv/desktop_shell/failure_policy.hpp"
#include "qv/desktop_shell/main_window.hpp"
#include "qv/desktop_shell/settings_migrate.hpp"
#include "qv/desktop_shell/shell_host.hpp"
#include "qv/desktop_shell/updater.hpp"

namespace qv::desktop_shell {
namespace {

using enum RunAction;

struct Decide {
  // A reference to the caller's function, which must outlive the visit.
  const std::function<bool()>& launched_at_login;

  std::vector<RunAction> operator()(const webview::ReadyEvent&) const {
    // An empty function counts as an ordinary launch. Both lists share the start-up work and
    // differ in what the user sees: an open window, or the menu bar alone.
    if (launched_at_login && launched_at_login())
      return {MenuBarOnly,  LeaveTaskbar,  StartHeardAtReady,
              StartUpdater, SafariAtStart, CleanUp1xSplit};
    return {OpenMainWindow, StartHeardAtReady, StartUpdater, SafariAtStart, CleanUp1xSplit};
  }
  std::vector<RunAction> operator()(const webview::ExitRequestedEvent& event) const {
    // A request with a code is a decided exit and marks the app as quitting. One without a code is
    // refused, so the flag stays as it was.
    if (event.code) return {SetQuitting};
    return {PreventExit};
  }
  std::vector<RunAction> operator()(const webview::ExitEvent&) const {
    // The flag may already be set by the exit request; storing true again changes nothing. It is
    // set before the splash for a pending update is dealt with.
    return {SetQuitting, SplashForPendingUpdate};
  }
  std::vector<RunAction> operator()(const webview::WindowDestroyedEvent& event) const {
    if (event.label == kMainWindow) return {LeaveTaskbar};
    return {};
  }
  std::vector<RunAction> operator()(const webview::WindowFocusEvent& event) const {
    // Focus events arrive for losing focus too, and for other windows; those give no action.
    if (event.label == kMainWindow && event.focused) return {ForegroundCheckIn};
    return {};
  }
  std::vector<RunAction> operator()(const webview::ReopenEvent& event) const {
    if (event.has_visible_windows) return {};
    return {OpenMainWindow};
  }
};

void start_heard_at_ready(Shell& shell) {
  auto state = shell.menu_bar();
  if (!state) return;
  // The state is passed as a parameter so that the coroutine's frame owns it and the bar stays
  // alive until the call ends. A capture would be lost with the lambda object.
  spawn_task(shell.runtime().executor(),
             [](std::shared_ptr<MenuBarState> held) -> asio::awaitable<void> {
               co_await held->bar->heard_at_ready();
             }(std::move(state)));
}

void start_safari_at_start(Shell& shell) {
  auto protection = shell.safari();
  if (!protection) return;
  // Posted to the blocking pool so that this work does not hold up the thread handling the ready
  // event.
  asio::post(shell.runtime().blocking(), [protection] { protection->safari_at_start(); });
}

void start_1x_split_cleanup(Shell& shell) {
  auto link = shell.link();
  // Needs both the data folder and the link; without either the clean-up is skipped for this run.
  if (!shell.data_folder() || !link) return;
  // Points at the bridge but shares ownership of the link that contains it, so the link lives as
  // long as the clean-up holds the bridge.
  std::shared_ptr<native_vpn::NativeBridge> bridge(link, &link->bridge());
  spawn_task(shell.runtime().executor(), cleanup_1x_split(*shell.data_folder(), std::move(bridge)));
}

void perform(Shell& shell, RunAction action, webview::RunEvent& event) {
  switch (action) {
    case SetQuitting:
      shell.quitting().store(true);
      break;
    case PreventExit:
      // The action and the event arrive separately, so the event's type is checked before the exit
      // is refused.
      if (auto* request = std::get_if<webview::ExitRequestedEvent>(&event)) request->prevent_exit();
      break;
    case OpenMainWindow:
      open_main_window(shell);
      break;
    case MenuBarOnly:
      base::log::info("qv_desktop", "opened at login: the menu bar only");
      break;
    case LeaveTaskbar:
      leave_taskbar(shell);
      break;
    case StartHeardAtReady:
      start_heard_at_ready(shell);
      break;
    case StartUpdater:
      start_updater(shell);
      break;
    case SplashForPendingUpdate:
      splash_for_pending_update(shell);
      break;
    case SafariAtStart:
      start_safari_at_start(shell);
      break;
    case CleanUp1xSplit:
      start_1x_split_cleanup(shell);
      break;
    case ForegroundCheckIn: {
      ShellHost host(shell);
      host.start_messages_check_in(false, "foreground");
      // The native side may be absent, and the rest of the check-in runs without it.
      if (shell.vpn_app().native) shell.vpn_app().native->became_active();
      host.emit("messages-changed", "null");
      break;
    }
  }
}

}  // namespace

// Fixed text for each action; LeaveTaskbar reads "leave dock". The final return covers a value
// outside the listed actions.
std::string_view run_action_name(RunAction action) {
  switch (action) {
    case SetQuitting:
      return "set quitting";
    case PreventExit:
      return "prevent exit";
    case OpenMainWindow:
      return "open window";
    case MenuBarOnly:
      return "menu bar only";
    case LeaveTaskbar:
      return "leave dock";
    case StartHeardAtReady:
      return "heard at ready";
    case StartUpdater:
      return "start updater";
    case SafariAtStart:
      return "Safari at start";
    case SplashForPendingUpdate:
      return "splash for a pending update";
    case ForegroundCheckIn:
      return "foreground check-in";
    case CleanUp1xSplit:
      return "1.x split clean-up";
  }
  return "?";
}

std::vector<RunAction> run_event_actions(const webview::RunEvent& event,
                                         const std::function<bool()>& launched_at_login) {
  return std::visit(Decide{launched_at_login}, event);
}

void on_run_event(Shell& shell, webview::gtk::App&, webview::RunEvent& event) {
  // The whole list is made before the first action runs, so launched_at_login is asked before a
  // window opens, and just for the ready event.
  for (auto action : run_event_actions(event, shell.options().launched_at_login)) {
    perform(shell, action, event);
  }
}

}  // namespace qv::desktop_shell
