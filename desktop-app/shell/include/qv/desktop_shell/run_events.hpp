#pragma once

// The desktop plugin's run-event hook: the app stays in the menu bar when its last window
// closes (only a programmatic exit ends it), the window opens when the app is ready (unless
// the session started it at login) or when the app is started again with no window shown, the
// Dock follows the window, and the menu bar and the browser protection are read once the app is
// ready.

#include <string_view>
#include <vector>

#include "qv/desktop_shell/shell.hpp"
#include "qv/webview/gtk/app.hpp"
#include "qv/webview/run_event.hpp"

namespace qv::desktop_shell {

// What the hook does for one event, in order.
enum class RunAction {
  SetQuitting,
  PreventExit,
  OpenMainWindow,
  // Logs "opened at login: the menu bar only".
  MenuBarOnly,
  LeaveTaskbar,
  StartHeardAtReady,
  // Starts the update framework on the main thread.
  StartUpdater,
  // On the blocking pool: resumes the browser protection and logs how it stands.
  SafariAtStart,
  // The splash for an update recorded as pending, without relaunching.
  SplashForPendingUpdate,
  // A messages check-in "foreground", not forced, then "messages-changed" to the window.
  ForegroundCheckIn,
  // The clean-up of the 1.x split-tunnel configurations, when there is a data folder.
  CleanUp1xSplit,
};
std::string_view run_action_name(RunAction action);

// The actions for `event`; `launched_at_login` is asked only when the app is ready.
std::vector<RunAction> run_event_actions(const webview::RunEvent& event,
                                         const std::function<bool()>& launched_at_login);

void on_run_event(Shell& shell, webview::gtk::App& app, webview::RunEvent& event);

}  // namespace qv::desktop_shell
