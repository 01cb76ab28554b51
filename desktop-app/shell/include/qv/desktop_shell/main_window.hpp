#pragma once

// The app's one window, "main": opened from the configuration's definition, sized to its
// screen, painted in the saved theme, shown when the page says it is ready (or after 3
// seconds), and kept on the app's own pages by the page policy. There is no Dock here: its
// rules leave log lines and the shell's in-taskbar flag.

#include <chrono>
#include <string_view>

#include "qv/desktop_shell/shell.hpp"
#include "qv/webview/gtk/app.hpp"

namespace qv::desktop_shell {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::chrono::seconds kReadyWait{3};

// Shows the main window, creating it when absent. Callable from any thread: the work is
// queued to the main thread.
void open_main_window(Shell& shell);

// When no main window exists: leaves the Dock. Callable from any thread.
void leave_taskbar(Shell& shell);

// Shows the window and gives it focus.
void show_and_focus(webview::gtk::Window& window);

// The main window exists and is visible, not minimised and focused. Main thread.
bool is_main_window_active(webview::gtk::App& app);

// The command window_ready from the window labelled `label`: shows it when still hidden.
// False when no window has that label. Main thread.
bool window_ready(webview::gtk::App& app, std::string_view label);

}  // namespace qv::desktop_shell
