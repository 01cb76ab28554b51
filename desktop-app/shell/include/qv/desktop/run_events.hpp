#pragma once

// The desktop plugin's run-event hook: the app stays in the menu bar when its last window
// closes (only a programmatic exit ends it), the window opens when the app is ready (unless
// the session started it at login) or when the app is started again with no window shown, and
// the Dock follows the window.

#include "qv/desktop/shell.hpp"
#include "qv/webview/gtk/app.hpp"
#include "qv/webview/run_event.hpp"

namespace qv::desktop {

void on_run_event(Shell& shell, webview::gtk::App& app, webview::RunEvent& event);

}  // namespace qv::desktop
